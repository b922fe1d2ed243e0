#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <unordered_map>

#include "http/watchdog.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// How long a client may take.
struct ConnectionLimits {
    /// A whole request, from its first byte to its last; also the time to take an answer.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
    /// A kept-alive connection waiting for its next request.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};

/// An accepted connection and what serving it keeps between requests. Lives in a `shared_ptr` so
/// that a stop and the watchdog can reach it while it lasts.
struct Connection {
    /// The connection, its watchdog bound to it.
    static std::shared_ptr<Connection> open(net::ip::tcp::socket socket,
                                            const ConnectionLimits& limits);

    Connection(net::ip::tcp::socket s, std::chrono::steady_clock::duration shortest_limit)
        : socket(std::move(s)), watchdog(socket, shortest_limit) {}

    net::ip::tcp::socket socket;
    Watchdog watchdog;
    /// Waiting for the next request: a stop closes it at once.
    bool idle = false;
    // The header fields of the request being read are kept here, not in a node each from the heap;
    // the room is taken back before the next request. A header larger than the room spills to the
    // heap for that request only.
    std::array<std::byte, 1024> header_room{};
    std::pmr::monotonic_buffer_resource header_arena{header_room.data(), header_room.size()};
};

/// The open connections of a server, so that a stop can close those waiting for a request and wait
/// for the others to answer theirs.
class ConnectionSet {
public:
    explicit ConnectionSet(ConnectionLimits limits) : limits_(limits) {}

    const ConnectionLimits& limits() const { return limits_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    /// From now on every connection closes after the request it is reading or answering; those
    /// waiting for a request close at once.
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

/// Holds a connection in its set for a scope.
class ConnectionEntry {
public:
    ConnectionEntry(ConnectionSet& set, const std::shared_ptr<Connection>& connection)
        : set_(set), connection_(connection.get()) {
        set_.add(connection);
    }
    ~ConnectionEntry() { set_.remove(connection_); }
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;

private:
    ConnectionSet& set_;
    const Connection* connection_;
};

/// After answering a body that was not read to its end, the client may still be sending it. Closing
/// at once would reset the connection and could destroy the answer in flight, so the rest is read
/// and dropped for a bounded time first.
net::awaitable<void> drain_and_close(net::ip::tcp::socket& socket);

}  // namespace velkor::http
