#include <boost/asio/use_awaitable.hpp>

#include "store/redis_repo.hpp"

namespace velkor::store {

net::awaitable<Result<bool>> RedisRepo::heartbeat(std::string entity_type,
                                                  std::string entity_id,
                                                  std::optional<std::string> scope) const {
    // The refresh's own coroutine, not one around it: a frame less on every heartbeat.
    return refresh_ttl(scoped_key(scope, entity_type, entity_id), kRegistrationTtlSeconds);
}

net::awaitable<Result<bool>> RedisRepo::refresh_ttl(std::string key,
                                                    std::uint64_t ttl_seconds) const {
    auto conn = co_await this->conn();
    if (!conn) {
        co_return conn.error();
    }
    auto reply = co_await exec_as<std::int64_t>(
        *conn, redis::eval(scripts().heartbeat, 1, key, ttl_seconds));
    if (!reply) {
        co_return reply.error();
    }
    co_return *reply == 1;
}

}  // namespace velkor::store
