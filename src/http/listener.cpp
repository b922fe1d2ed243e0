/*
 * Opens listening sockets and runs the accept loop, which gives each connection a coroutine on one
 * of the threads' executors. The socket is created on that executor before the accept, so its I/O
 * belongs there from the start. Failed accepts pass through a throttle and a pause, and the next
 * success ends the run of failures.
 */
#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "http/session.hpp"
#include "log/logger.hpp"
#include "util/exception.hpp"

namespace velkor::http {

using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kTarget = log::Target::Velkor;
constexpr auto kAcceptFailureLogInterval = std::chrono::minutes(1);
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(100);

}  // namespace

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Must come before the bind: it lets a restarted server take the port while old
        // connections linger in TIME_WAIT. Each step is skipped after an error, so the first one
        // is what the caller gets.
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    return ec;
}

// Only a view is kept, so the text must outlive this object, as a string literal does.
AcceptFailures::AcceptFailures(std::string_view listener)
    : listener_(listener), throttle_(kAcceptFailureLogInterval) {}

net::awaitable<void> AcceptFailures::failed(boost::system::error_code ec) {
    // The first failure yields 1 and is logged at once. With a pause of 100 ms, about 600 more are
    // counted before the minute is over and one line covers them.
    if (auto covered = throttle_.failed(FailureThrottle::Clock::now()); covered == 1) {
        log::error(kTarget, nullptr, "{}accept failed: {}", listener_, ec.message());
    } else if (covered > 1) {
        log::error(kTarget,
                   nullptr,
                   "{}accept failed {} times since the last report: {}",
                   listener_,
                   covered,
                   ec.message());
    }
    // Paused even when nothing was logged: without free descriptors the next accept would fail
    // immediately.
    net::steady_timer pause(co_await net::this_coro::executor, kAcceptFailurePause);
    co_await pause.async_wait(kTuple);
}

void AcceptFailures::succeeded() {
    if (auto unreported = throttle_.succeeded(); unreported > 0) {
        log::info(kTarget,
                  nullptr,
                  "{}accepting again after {} more failed attempts",
                  listener_,
                  unreported);
    }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                 std::vector<net::io_context::executor_type> shards,
                                 store::RedisRepo repo,
                                 std::shared_ptr<ConnectionSet> connections,
                                 std::shared_ptr<SecurityState> security) {
    AcceptFailures failures("");
    // `next` also advances after a failed accept. With three shards the order is 0, 1, 2, 0;
    // `shards` must not be empty, or the modulo divides by zero.
    for (std::size_t next = 0;; ++next) {
        std::size_t shard = next % shards.size();
        tcp::socket socket(shards[shard]);
        auto [ec] = co_await acceptor.async_accept(socket, kTuple);
        // Tested before `ec`, because a stop aborts the accept with an error that is no failure to
        // report. A socket accepted at that moment is closed by its destructor.
        if (connections->stopping() || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            co_await failures.failed(ec);
            continue;
        }
        failures.succeeded();
        net::co_spawn(
            shards[shard],
            serve_connection(
                std::move(socket), repo.for_shard(shard), connections, security->current()),
            [](std::exception_ptr e) {
                // The exception ends only its own connection; it would go unnoticed if it were not
                // logged here.
                if (e) {
                    log::error(
                        kTarget, nullptr, "connection failed: {}", util::describe_exception(e));
                }
            });
    }
}

}  // namespace velkor::http
