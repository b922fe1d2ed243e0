/*
 * Ties a connection to its watchdog, tracks the open connections so that a stop can reach them,
 * and closes a socket after a bounded drain. The set holds weak pointers, so being listed does not
 * keep a connection alive.
 */
#include "http/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

namespace velkor::http {

using tcp = net::ip::tcp;

std::shared_ptr<Connection> Connection::open(tcp::socket socket, const ConnectionLimits& limits) {
    auto c = std::make_shared<Connection>(std::move(socket),
                                          std::min(limits.request_timeout, limits.idle_timeout));
    // This pointer shares ownership with the connection but points at its member, so holding the
    // watchdog holds the connection. It can only be made once make_shared has returned.
    c->watchdog.attach(std::shared_ptr<Watchdog>(c, &c->watchdog));
    return c;
}

void ConnectionSet::stop() {
    stopping_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    for (auto& [raw, weak] : open_) {
        if (auto c = weak.lock()) {
            // `idle` is read on the socket's own executor rather than on the stopping thread, and
            // the captured pointer keeps the connection alive until then.
            net::post(c->socket.get_executor(), [c] {
                if (c->idle) {
                    boost::system::error_code ignored;
                    c->socket.cancel(ignored);
                }
            });
        }
    }
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    open_.emplace(connection.get(), connection);
}

void ConnectionSet::remove(const Connection* connection) {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
}

net::awaitable<void> drain_and_close(tcp::socket& socket) {
    using namespace net::experimental::awaitable_operators;
    constexpr auto kTuple = net::as_tuple(net::use_awaitable);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    net::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    // Three limits end the drain: two seconds in all, 200 ms without data, or about 64 MiB. The
    // client's end of stream sets `ec` and ends it too.
    while (!ec && drained < 64 * 1024 * 1024) {
        net::steady_timer idle(socket.get_executor(), std::chrono::milliseconds(200));
        auto result = co_await (socket.async_read_some(net::buffer(scratch), kTuple) ||
                                idle.async_wait(kTuple) || deadline.async_wait(kTuple));
        if (result.index() != 0) {
            break;
        }
        std::size_t n;
        std::tie(ec, n) = std::get<0>(result);
        drained += n;
    }
    socket.close(ec);
}

}  // namespace velkor::http
