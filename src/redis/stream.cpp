/*
 * Carries a Redis connection's bytes over plain TCP. `connect_tcp` works on a bare socket, so a
 * stream with another layer above TCP can use it too, while `TcpStream` wraps it with reads,
 * writes and an abrupt close. Network failures come back as error codes for the caller to check.
 */
#include "redis/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

namespace velkor::redis {

namespace {
// Makes each awaited operation yield its error code in a tuple instead of throwing.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
}

net::awaitable<boost::system::error_code> connect_tcp(net::ip::tcp::socket& socket,
                                                      const RedisUrl& url) {
    boost::system::error_code ec;
    // A parse error only means the host is a name to resolve; `ec` is overwritten before it is
    // returned.
    auto address = net::ip::make_address(url.host, ec);
    if (!ec) {
        std::tie(ec) = co_await socket.async_connect({address, url.port}, kTuple);
    } else {
        net::ip::tcp::resolver resolver(socket.get_executor());
        auto [rec, endpoints] =
            co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
        if (rec) {
            co_return rec;
        }
        // Tries the resolved endpoints in turn until one connects; which one it was is dropped.
        std::tie(ec, std::ignore) = co_await net::async_connect(socket, endpoints, kTuple);
    }
    if (!ec) {
        // Failing to turn Nagle off leaves a usable connection, so it does not fail the connect.
        boost::system::error_code ignored;
        socket.set_option(net::ip::tcp::no_delay(true), ignored);
    }
    co_return ec;
}

net::awaitable<boost::system::error_code> TcpStream::connect(const RedisUrl& url) {
    co_return co_await connect_tcp(socket_, url);
}

net::awaitable<IoResult> TcpStream::read_some(net::mutable_buffer buffer) {
    co_return co_await socket_.async_read_some(buffer, kTuple);
}

net::awaitable<IoResult> TcpStream::write(const std::vector<net::const_buffer>& buffers) {
    co_return co_await net::async_write(socket_, buffers, kTuple);
}

void TcpStream::close() {
    boost::system::error_code ignored;
    // Reset rather than a graceful close: bytes of a dropped connection that have not reached
    // the server yet are discarded instead of being delivered (and run) after it resumes.
    socket_.set_option(net::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
}

StreamFactory tcp_streams() {
    return [](net::any_io_executor ex) { return std::make_unique<TcpStream>(std::move(ex)); };
}

}  // namespace velkor::redis
