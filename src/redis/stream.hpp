#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "redis/redis_url.hpp"

namespace velkor::redis {

namespace net = boost::asio;

using IoResult = std::tuple<boost::system::error_code, std::size_t>;

/// The byte stream under one Redis connection. The connection only connects, reads, writes and
/// closes through this, so an encrypted stream slots in beside the plain one without a second
/// client. All calls come from the connection's thread, one read and one write at a time.
class Stream {
public:
    virtual ~Stream() = default;
    /// Reaches the server the URL names (and completes any handshake of the stream itself).
    virtual net::awaitable<boost::system::error_code> connect(const RedisUrl& url) = 0;
    virtual net::awaitable<IoResult> read_some(net::mutable_buffer buffer) = 0;
    /// Writes every buffer, in order.
    virtual net::awaitable<IoResult> write(const std::vector<net::const_buffer>& buffers) = 0;
    /// Ends the stream at once; pending reads and writes complete with an error.
    virtual void close() = 0;
};

/// Connects `socket` to the server the URL names (resolving a host name), Nagle off.
net::awaitable<boost::system::error_code> connect_tcp(net::ip::tcp::socket& socket,
                                                      const RedisUrl& url);

/// Makes the stream of a new connection on the connection's executor.
using StreamFactory = std::function<std::unique_ptr<Stream>(net::any_io_executor)>;

/// Plain TCP, Nagle off: a batch is written as soon as it is complete.
class TcpStream final : public Stream {
public:
    explicit TcpStream(const net::any_io_executor& ex) : socket_(ex) {}
    net::awaitable<boost::system::error_code> connect(const RedisUrl& url) override;
    net::awaitable<IoResult> read_some(net::mutable_buffer buffer) override;
    net::awaitable<IoResult> write(const std::vector<net::const_buffer>& buffers) override;
    void close() override;

private:
    net::ip::tcp::socket socket_;
};

StreamFactory tcp_streams();

}  // namespace velkor::redis
