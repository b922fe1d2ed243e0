/*
 * Refreshes registrations and tells clients which Redis URL to use. heartbeat awaits the store and
 * maps its outcome to "ok" or "not_found"; get_redis_address awaits nothing and derives its answer
 * from the configured URL alone.
 */
#include "handlers/util.hpp"

#include <fmt/format.h>

#include "log/logger.hpp"
#include "net/redis_address.hpp"
#include "redis/redis_url.hpp"
#include "store/heartbeat.hpp"

namespace velkor::handlers {

namespace {
constexpr auto kTarget = log::Target::HandlersUtil;
}

net::awaitable<Result<models::HeartbeatResponse>> heartbeat(store::RedisRepo repo,
                                                            models::HeartbeatBody body) {
    log::debug(kTarget, repo.span(), "Heartbeat for {}:{}", body.entity_type, body.entity_id);
    // Nothing is moved from `body`, since both messages below quote its type and id.
    auto refreshed = co_await store::heartbeat(repo, body.entity_type, body.entity_id, body.scope);
    if (!refreshed) {
        co_return refreshed.error();
    }
    // The result was checked above for a store failure; its value now tells whether a registration
    // was there to refresh. If not, the client still gets a normal answer telling it to register.
    if (*refreshed) {
        co_return models::HeartbeatResponse{
            "ok", fmt::format("Heartbeat successful for {} {}", body.entity_type, body.entity_id)};
    }
    co_return models::HeartbeatResponse{
        "not_found",
        fmt::format("{} {} not found. Please register first.", body.entity_type, body.entity_id)};
}

net::awaitable<Result<models::GetRedisAddressResponse>> get_redis_address(
    store::RedisRepo repo, models::GetRedisAddressBody) {
    auto resolved = velkor::net::resolve_public_redis_url(repo.redis_url());
    // Both URLs are redacted for the log, and this must come before `resolved` is moved into the
    // response.
    log::debug(kTarget,
               repo.span(),
               "Returning Redis URL: {} (original: {})",
               redis::redact_url(resolved),
               redis::redact_url(repo.redis_url()));
    models::GetRedisAddressResponse response;
    response.status = "ok";
    response.redis_address = std::move(resolved);
    co_return response;
}

}  // namespace velkor::handlers
