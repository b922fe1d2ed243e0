#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "redis/connection.hpp"
#include "redis/redis_url.hpp"

namespace velkor::redis {

class PooledConnection;

/// A bounded pool of Redis connections, shared by every copy of the repository.
/// Connections are opened lazily up to `max_size`; idle ones are handed out first in, first
/// out; callers that find every connection busy wait in arrival order, without a time-out.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    /// `tls`: the context for a rediss:// URL.
    static std::shared_ptr<ConnectionPool> create(net::any_io_executor ex,
                                                  RedisUrl url,
                                                  std::size_t max_size,
                                                  std::shared_ptr<net::ssl::context> tls = nullptr);

    /// One connection for the caller's whole operation, or why none could be opened.
    net::awaitable<RedisResult<PooledConnection>> acquire();

    std::size_t max_size() const { return max_size_; }
    /// Connections open now, idle or lent out.
    std::size_t open_count() const;
    std::size_t idle_count() const;

    ConnectionPool(net::any_io_executor ex,
                   RedisUrl url,
                   std::size_t max_size,
                   std::shared_ptr<net::ssl::context> tls);

private:
    friend class PooledConnection;

    // What a caller gets: an idle connection, or (when empty) a slot to open a new one in.
    struct Grant {
        std::unique_ptr<Connection> conn;
    };
    using Waiter = net::any_completion_handler<void(Grant)>;

    std::optional<Grant> try_take_locked();
    net::awaitable<Grant> wait_for_grant();
    void release(std::unique_ptr<Connection> conn);
    void hand_over(Waiter waiter, Grant grant);

    net::any_io_executor ex_;
    RedisUrl url_;
    std::shared_ptr<net::ssl::context> tls_;
    std::size_t max_size_;

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Connection>> idle_;
    std::deque<Waiter> waiters_;
    std::size_t open_ = 0;
};

/// A connection lent by the pool. Goes back when destroyed, or is dropped if it broke.
class PooledConnection {
public:
    PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection* operator->() { return conn_.get(); }
    Connection& operator*() { return *conn_; }

    /// Never reuse this connection.
    void mark_broken() { conn_->mark_broken(); }

private:
    void give_back();

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> conn_;
};

}  // namespace velkor::redis
