#include "redis/replica_rounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/connection.hpp"

namespace velkor::redis {

net::awaitable<RedisResult<std::int64_t>> ReplicaRounds::wait(std::shared_ptr<Connection> conn,
                                                              std::int64_t replicas,
                                                              std::chrono::milliseconds limit) {
    // This operation's writes have been answered, so every WAIT sent from now on covers them:
    // it joins the round that gathers, which goes out once the round in flight has ended.
    if (!gathering_) {
        gathering_ = std::make_shared<Round>(conn->executor());
    }
    auto round = gathering_;
    if (!in_flight_) {
        in_flight_ = true;
        net::co_spawn(conn->executor(), run(conn, replicas, limit), net::detached);
    }
    if (!round->outcome) {
        co_await round->done.async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return *round->outcome;
}

net::awaitable<void> ReplicaRounds::run(std::shared_ptr<Connection> conn,
                                        std::int64_t replicas,
                                        std::chrono::milliseconds limit) {
    // WAIT 0 would wait for ever.
    const auto ms = std::max<std::int64_t>(1, limit.count());
    while (gathering_) {
        auto round = std::move(gathering_);
        gathering_.reset();
        auto replies = co_await conn->exec(Request("WAIT", replicas, ms));
        if (!replies) {
            round->outcome = std::move(replies).error();
        } else {
            round->outcome = read_as<std::int64_t>(std::move(replies->front()));
        }
        round->done.cancel();
    }
    in_flight_ = false;
}

}  // namespace velkor::redis
