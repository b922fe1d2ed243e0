#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "redis/redis_error.hpp"

namespace velkor::redis {

namespace net = boost::asio;

class Connection;

/// The WAITs of the operations on one connection, gathered into rounds.
///
/// WAIT covers every write its connection made before it, and blocks that connection until the
/// replicas have them or its own time limit passes: Redis reads nothing more from the connection
/// meanwhile. Sent by every operation behind its own writes, WAITs would queue behind one another
/// and, while the replicas lag, each would hold the connection for its whole limit in turn. So at
/// most one is in flight per connection: operations that finish their writes while it runs wait
/// for it to end and are then covered, all together, by the next one. An operation therefore
/// waits for at most two rounds, the one in flight and its own; callers give each round half of
/// the time they may wait.
///
/// Used only from the connection's thread, as the connection itself.
class ReplicaRounds {
public:
    /// How many replicas acknowledged every write made on `conn` before the call, as Redis's WAIT
    /// for `replicas` of them, at most `limit`, answers it; or why that is not known.
    net::awaitable<RedisResult<std::int64_t>> wait(std::shared_ptr<Connection> conn,
                                                   std::int64_t replicas,
                                                   std::chrono::milliseconds limit);

private:
    struct Round {
        explicit Round(const net::any_io_executor& ex)
            : done(ex, std::chrono::steady_clock::time_point::max()) {}
        std::optional<RedisResult<std::int64_t>> outcome;
        /// Never expires; cancelled when the outcome is known, which wakes every waiter.
        net::steady_timer done;
    };

    /// Sends the gathering round's WAIT, and then the next one's, until none gathers.
    net::awaitable<void> run(std::shared_ptr<Connection> conn,
                             std::int64_t replicas,
                             std::chrono::milliseconds limit);

    bool in_flight_ = false;
    std::shared_ptr<Round> gathering_;
};

}  // namespace velkor::redis
