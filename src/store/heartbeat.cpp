#include <boost/asio/use_awaitable.hpp>

#include "store/redis_repo.hpp"

namespace velkor::store {

net::awaitable<Result<bool>> RedisRepo::heartbeat(std::string entity_type,
                                                  std::string entity_id,
                                                  std::optional<std::string> scope) const {
    co_return co_await refresh_ttl(scoped_key(scope, entity_type, entity_id),
                                   kRegistrationTtlSeconds);
}

net::awaitable<Result<bool>> RedisRepo::refresh_ttl(std::string key,
                                                    std::uint64_t ttl_seconds) const {
    auto conn = co_await this->conn();
    if (!conn) {
        co_return conn.error();
    }
    auto ttl = std::to_string(ttl_seconds);
    auto reply =
        co_await eval_integer(*conn, scripts().heartbeat, redis::command(key), redis::command(ttl));
    if (!reply) {
        co_return redis_failure(reply.error());
    }
    co_return *reply == 1;
}

}  // namespace velkor::store
