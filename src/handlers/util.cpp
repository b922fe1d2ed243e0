#include "handlers/util.hpp"

#include <fmt/format.h>

#include "log/logger.hpp"

namespace velkor::handlers {

namespace {
constexpr auto kTarget = log::Target::HandlersUtil;
}

net::awaitable<http::Response> root(store::RedisRepo, http::Request) {
    co_return http::text_response(200, "Velkor Server Running");
}

net::awaitable<Result<models::HeartbeatResponse>> heartbeat(store::RedisRepo repo,
                                                            models::HeartbeatBody body) {
    log::debug(kTarget, repo.span(), "Heartbeat for {}:{}", body.entity_type, body.entity_id);
    auto refreshed = co_await repo.heartbeat(body.entity_type, body.entity_id, body.scope);
    if (!refreshed) {
        co_return refreshed.error();
    }
    if (*refreshed) {
        co_return models::HeartbeatResponse{
            "ok", fmt::format("Heartbeat successful for {} {}", body.entity_type, body.entity_id)};
    }
    co_return models::HeartbeatResponse{
        "not_found",
        fmt::format("{} {} not found. Please register first.", body.entity_type, body.entity_id)};
}

}  // namespace velkor::handlers
