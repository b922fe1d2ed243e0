/*
 * Restarts the expiry of a key with a single script call; the entity form only builds the scoped
 * key and hands over to the general one.
 */
#include "store/heartbeat.hpp"

#include "store/repo_state.hpp"
#include "store/scoped_key.hpp"

namespace velkor::store {

net::awaitable<Result<bool>> heartbeat(RedisRepo repo,
                                       std::string entity_type,
                                       std::string entity_id,
                                       std::optional<std::string> scope) {
    // The refresh's own coroutine, not one around it: a frame less on every heartbeat.
    return refresh_ttl(
        std::move(repo), scoped_key(scope, entity_type, entity_id), kRegistrationTtlSeconds);
}

net::awaitable<Result<bool>> refresh_ttl(RedisRepo repo,
                                         std::string key,
                                         std::uint64_t ttl_seconds) {
    auto conn = co_await store::conn(repo);
    if (!conn) {
        co_return conn.error();
    }
    auto reply = co_await exec_as<std::int64_t>(
        *conn, redis::eval(repo.scripts().heartbeat, 1, key, ttl_seconds));
    if (!reply) {
        co_return reply.error();
    }
    // The script answers with a number: 1 becomes true and anything else false. A missing key is
    // thus an ordinary result, while an error means that the connection or the call failed.
    co_return *reply == 1;
}

}  // namespace velkor::store
