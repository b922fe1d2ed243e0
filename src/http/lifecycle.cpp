/*
 * Reacts to the process's signals. The first stop signal marks the shared state as stopping, stops
 * the connection set and closes the acceptor; a drain coroutine then watches the set until it is
 * empty or the deadline passes, and ends the run. A wait on a signal set delivers one signal, so
 * both classes arm it again after handling one. The handlers capture `this`, so each object must
 * outlive the signals it handles.
 */
#include "http/lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <string_view>

#include "log/logger.hpp"

namespace velkor::http {

namespace {

constexpr auto kTarget = log::Target::Velkor;

std::string_view signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

// Waits for the connections to answer what they read, at most `limit`, then ends the run.
net::awaitable<void> drain(std::shared_ptr<ConnectionSet> connections,
                           std::chrono::steady_clock::duration limit,
                           std::function<void()> end_run) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    net::steady_timer tick(co_await net::this_coro::executor);
    // The set is polled every 10 ms, so a drain of 2 s takes at most about 200 rounds. A limit of
    // zero skips the loop and goes straight to the report.
    while (connections->size() > 0 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(net::as_tuple(net::use_awaitable));
    }
    // Counted afresh, since the last connections may have finished just as the deadline passed.
    auto left = connections->size();
    if (left == 0) {
        log::info(kTarget, nullptr, "Server stopped: every request read was answered");
    } else {
        log::info(kTarget,
                  nullptr,
                  "Server stopped: the drain time ran out with {} connections still open",
                  left);
    }
    end_run();
}

}  // namespace

// `drain_seconds` is kept twice: as given for the log line, and as clock ticks for the deadline
// (1.5 becomes 1500 ms).
StopOnSignal::StopOnSignal(net::io_context::executor_type ex,
                           std::shared_ptr<Lifecycle> life,
                           double drain_seconds,
                           std::function<void()> end_run)
    : signals_(ex, SIGINT, SIGTERM),
      life_(std::move(life)),
      drain_seconds_(drain_seconds),
      drain_limit_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(drain_seconds))),
      end_run_(std::move(end_run)) {
    wait();
}

void StopOnSignal::wait() {
    signals_.async_wait(
        [this](const boost::system::error_code& ec, int signal) { on_signal(ec, signal); });
}

void StopOnSignal::on_signal(const boost::system::error_code& ec, int signal) {
    if (ec) {
        return;
    }
    if (life_->stopping) {
        // A second signal: the operator does not want to wait for the drain.
        std::signal(signal, SIG_DFL);
        // The default action must be back in place first, or the raised signal would only return
        // to the signal set instead of ending the process.
        std::raise(signal);
        return;
    }
    life_->stopping = true;
    log::info(kTarget,
              nullptr,
              "Received {}: no longer accepting connections, answering the requests already "
              "read (at most {}s)",
              signal_name(signal),
              drain_seconds_);
    life_->connections->stop();
    // Null while start-up has not set an acceptor. Closing it aborts a pending accept, and the
    // accept loop then sees it closed and ends.
    if (life_->acceptor != nullptr) {
        boost::system::error_code ignored;
        life_->acceptor->close(ignored);
    }
    net::co_spawn(
        signals_.get_executor(), drain(life_->connections, drain_limit_, end_run_), net::detached);
    // Armed again during the drain, so that a second signal can reach the branch above.
    wait();
}

ReloadOnSignal::ReloadOnSignal(net::io_context::executor_type ex, std::function<void()> reload)
    : signals_(ex, SIGHUP), reload_(std::move(reload)) {
    wait();
}

void ReloadOnSignal::wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        reload_();
        // A SIGHUP that arrives while `reload_` runs is queued by the signal set and delivered to
        // this new wait.
        wait();
    });
}

}  // namespace velkor::http
