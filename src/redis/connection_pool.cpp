/*
 * Lends Redis connections to coroutines and takes them back, keeping their number within a bound.
 * `acquire` gets a grant at once or suspends in the waiter queue; destroying the
 * `PooledConnection` it returns leads to `release`, which serves the oldest waiter before it
 * refills the idle queue. One mutex guards `idle_`, `waiters_` and `open_`, and it is not held
 * while a connection is opened or a waiter resumed.
 */
#include "redis/connection_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::redis {

std::shared_ptr<ConnectionPool> ConnectionPool::create(net::any_io_executor ex,
                                                       RedisUrl url,
                                                       std::size_t max_size,
                                                       std::shared_ptr<net::ssl::context> tls) {
    return std::make_shared<ConnectionPool>(
        std::move(ex), std::move(url), max_size, std::move(tls));
}

// A bound of 0 becomes 1, since without a slot every `acquire` would wait forever.
ConnectionPool::ConnectionPool(net::any_io_executor ex,
                               RedisUrl url,
                               std::size_t max_size,
                               std::shared_ptr<net::ssl::context> tls)
    : ex_(std::move(ex)),
      url_(std::move(url)),
      tls_(std::move(tls)),
      max_size_(max_size == 0 ? 1 : max_size) {}

std::size_t ConnectionPool::open_count() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

// Needs `mutex_` held. Idle connections are taken without a look at `waiters_`, because `release`
// refills `idle_` only when nobody waits, so the two queues are never both filled.
std::optional<ConnectionPool::Grant> ConnectionPool::try_take_locked() {
    if (!idle_.empty()) {
        Grant g{std::move(idle_.front())};
        idle_.pop_front();
        return g;
    }
    // Waiters come first: a newcomer never overtakes them for a fresh slot.
    if (waiters_.empty() && open_ < max_size_) {
        // Counted before the connection exists, so that callers cannot pass the bound while it
        // opens: with `max_size_` 2 and `open_` 1, this caller makes it 2 and the next one waits.
        ++open_;
        return Grant{};
    }
    return std::nullopt;
}

net::awaitable<ConnectionPool::Grant> ConnectionPool::wait_for_grant() {
    return net::async_initiate<const net::use_awaitable_t<>&, void(Grant)>(
        [this](auto handler) {
            // Held from the second look until the handler is queued; a release in between would
            // find no waiter, and this one could sleep beside an idle connection.
            std::unique_lock lock(mutex_);
            // Something may have come back since the caller last looked.
            if (waiters_.empty()) {
                if (auto grant = try_take_locked()) {
                    lock.unlock();
                    hand_over(Waiter(std::move(handler)), std::move(*grant));
                    return;
                }
            }
            waiters_.emplace_back(std::move(handler));
        },
        net::use_awaitable);
}

net::awaitable<RedisResult<PooledConnection>> ConnectionPool::acquire() {
    auto self = shared_from_this();
    std::optional<Grant> grant;
    {
        std::lock_guard lock(mutex_);
        grant = try_take_locked();
    }
    if (!grant) {
        grant = co_await wait_for_grant();
    }
    if (grant->conn && grant->conn->alive()) {
        co_return PooledConnection(self, std::move(grant->conn));
    }
    // The server closed this idle connection: drop it and open a new one in its slot.
    grant->conn.reset();
    auto opened = co_await Connection::open(ex_, url_, tls_);
    if (!opened) {
        // Give the slot up so that it is not lost to the pool.
        release(nullptr);
        co_return opened.error();
    }
    co_return PooledConnection(self, std::move(*opened));
}

// Takes back a connection, or null for a slot left without one. `open_` falls only for null with
// nobody waiting; otherwise the slot stays counted, with the waiter or the idle connection.
void ConnectionPool::release(std::unique_ptr<Connection> conn) {
    if (conn && conn->broken()) {
        conn.reset();
    }
    std::unique_lock lock(mutex_);
    if (!waiters_.empty()) {
        Waiter waiter = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        // A dropped connection passes its slot on: the waiter opens a new one.
        hand_over(std::move(waiter), Grant{std::move(conn)});
        return;
    }
    if (conn) {
        idle_.push_back(std::move(conn));
    } else {
        --open_;
    }
}

void ConnectionPool::hand_over(Waiter waiter, Grant grant) {
    // Resume the waiter from the runtime's queue, never inside the releasing caller.
    net::post(ex_, [w = std::move(waiter), g = std::move(grant)]() mutable {
        std::move(w)(std::move(g));
    });
}

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool> pool,
                                   std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // Its own connection goes back first: overwriting `conn_` would destroy it with its slot
        // still counted.
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    give_back();
}

void PooledConnection::give_back() {
    // Both pointers are null after a move, so a connection is returned once.
    if (pool_ && conn_) {
        pool_->release(std::move(conn_));
    }
    pool_.reset();
}

}  // namespace velkor::redis
