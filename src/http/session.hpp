#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/message.hpp"
#include "http/router.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// How long a client may take.
struct ConnectionLimits {
    /// A whole request, from its first byte to its last; also the time to take an answer.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
    /// A kept-alive connection waiting for its next request.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};

struct Connection;

/// The open connections of a server, so that a stop can close those waiting for a request and
/// wait for the others to answer theirs.
class ConnectionSet {
public:
    explicit ConnectionSet(ConnectionLimits limits) : limits_(limits) {}

    const ConnectionLimits& limits() const { return limits_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    /// From now on every connection closes after the request it is reading or answering;
    /// those waiting for a request close at once.
    void stop();
    std::size_t size() const;

    void add(const std::shared_ptr<Connection>& connection);
    void remove(const Connection* connection);

private:
    ConnectionLimits limits_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> open_;
};

/// Serves the requests of one accepted connection until the peer closes it or asks to, a time
/// limit runs out or the server stops. The socket's executor must run its handlers one at a time
/// (an `io_context` run by one thread, or a strand).
net::awaitable<void> serve_connection(net::ip::tcp::socket socket,
                                      store::RedisRepo repo,
                                      std::shared_ptr<ConnectionSet> connections);

/// The trace layer around a matched route: the request span, the "Incoming request" and
/// "api done" lines, the failure line for 5xx answers, and 405 for a known path with another
/// method. A handler that throws answers 500 instead of taking the process down. A 4xx answer
/// gets a DEBUG line with its reason and the client's address (`peer`).
net::awaitable<Response> traced(RouteMatch match,
                                std::string method,
                                store::RedisRepo repo,
                                Request request,
                                std::string peer = {});

/// The status line and header fields of an answer, up to and with the blank line, as the HTTP
/// library writes them: the fields in this order, `Connection` only where the version's default
/// does not hold, the length always (no status that forbids a body is ever answered here).
/// Written by hand because the library's serializer allocated a node per field and walked the
/// header through several buffer views on every answer.
void append_response_head(fmt::memory_buffer& out,
                          unsigned status,
                          unsigned version,
                          bool keep_alive,
                          std::string_view content_type,
                          std::string_view allow,
                          std::size_t body_size);

/// A duration the way the request-failure line prints it: "1.234ms", "87.5µs", "2s".
std::string format_latency(std::chrono::nanoseconds d);

}  // namespace velkor::http
