#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/redis_url.hpp"
#include "redis/resp.hpp"

namespace boost::asio::ssl {
class context;
template <typename NextLayer>
class stream;
}  // namespace boost::asio::ssl

namespace velkor::redis {

namespace net = boost::asio;

/// A command's arguments as one value: `co_await conn->exec(command("GET", key))`.
/// (A braced list would be an array temporary inside a co_await, which GCC 12 miscompiles.)
template <class... Args>
std::array<std::string_view, sizeof...(Args)> command(const Args&... args) {
    return {std::string_view(args)...};
}

/// One TCP connection speaking RESP, in clear or over TLS. It only moves bytes: one command
/// out, one reply back. Not shared: its user runs one command at a time.
class Connection {
public:
    /// Connects, shakes hands with TLS when the URL is rediss:// (with `tls`, which must then be
    /// given), then authenticates and selects the database the URL names.
    static net::awaitable<RedisResult<std::unique_ptr<Connection>>> open(
        net::any_io_executor ex, RedisUrl url, std::shared_ptr<net::ssl::context> tls = nullptr);

    /// Sends one command and reads its reply. An error reply of the server is a reply, not an
    /// error; an I/O or protocol failure is an error and leaves the connection broken.
    /// The arguments must stay alive until the reply is in: await the call at once.
    net::awaitable<RedisResult<RespValue>> exec(std::span<const std::string_view> args);
    /// The same with the arguments held by the call itself; see `command`.
    template <std::size_t N>
    net::awaitable<RedisResult<RespValue>> exec(std::array<std::string_view, N> args) {
        co_return co_await exec(std::span<const std::string_view>(args));
    }

    bool broken() const { return broken_; }
    void mark_broken() { broken_ = true; }

    /// Whether the server is still there, without a round trip: a non-blocking peek finds a
    /// connection that the server closed (or that holds bytes nobody asked for).
    bool alive() const;

    using TlsStream = net::ssl::stream<net::ip::tcp::socket>;
    explicit Connection(net::ip::tcp::socket socket);
    explicit Connection(std::unique_ptr<TlsStream> tls);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    net::awaitable<RedisResult<RespValue>> read_reply();
    RedisError io_failure(const boost::system::error_code& ec);
    net::ip::tcp::socket& tcp_socket();

    // Exactly one of the two carries the bytes: the socket itself, or TLS over it.
    net::ip::tcp::socket socket_;
    std::unique_ptr<TlsStream> tls_;
    resp::Parser parser_;
    std::string out_;
    std::vector<char> in_;
    bool broken_ = false;
};

}  // namespace velkor::redis
