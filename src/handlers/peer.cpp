/*
 * Registers agents, lists them and cleans them up, leaving storage to the store functions.
 * Registration takes two steps: the store assigns or confirms a name, then a Redis address is
 * worked out for that client, so a failed registration never reaches the address lookup. Errors
 * from the store pass through unchanged.
 */
#include "handlers/peer.hpp"

#include <fmt/format.h>

#include "log/debug_format.hpp"
#include "log/logger.hpp"
#include "net/redis_address.hpp"
#include "redis/redis_url.hpp"
#include "store/agents.hpp"
#include "store/cleanup.hpp"

namespace velkor::handlers {

namespace {
constexpr auto kTarget = log::Target::HandlersPeer;
}

net::awaitable<Result<models::StartPeerAgentResponse>> start_peer_agent(
    store::RedisRepo repo, models::StartPeerAgentBody body) {
    log::info(kTarget,
              repo.span(),
              "Registering agent: device={}, ib_port={}, link_type={}, address={}",
              log::debug_option(body.device),
              log::debug_option(body.ib_port),
              log::debug_option(body.link_type),
              body.address);
    // Copies taken because `body` is moved into register_agent, while the address is still needed
    // for the lookup and the log, and the resource for the response.
    auto resource = body.resource;
    auto address = body.address;
    auto name = co_await store::register_agent(repo, std::move(body));
    if (!name) {
        co_return name.error();
    }
    // The client's own address is passed along with the configured URL, so the result can depend
    // on where the client is.
    auto redis_address =
        co_await velkor::net::resolve_redis_for_client(repo.redis_url(), address, repo.span());
    // Logged before the name and address are moved into the response; the URL is redacted here,
    // whereas the client receives it in full.
    log::info(kTarget,
              repo.span(),
              "Sending response for agent {}: status=ok, redis_address={} (client address: {})",
              *name,
              redis::redact_url(redis_address),
              address);
    models::StartPeerAgentResponse response;
    response.status = "ok";
    response.name = std::move(*name);
    response.redis_address = std::move(redis_address);
    response.resource = std::move(resource);
    co_return response;
}

// The brackets are the whole frame, so a listing without elements still reads as the valid JSON
// array `[]`.
Listing<store::AgentPages> query_listing(store::RedisRepo repo, models::QueryBody body) {
    return {"[", store::AgentPages(std::move(repo), std::move(body.scope)), "]"};
}

net::awaitable<Result<models::CleanupResponse>> cleanup(store::RedisRepo repo,
                                                        models::CleanupBody body) {
    log::info(kTarget, repo.span(), "Cleaning up agent: {}", body.agent_name);
    // Only the scope is moved; agent_name has to survive for the message below.
    auto done = co_await store::cleanup_agent(repo, body.agent_name, std::move(body.scope));
    if (!done) {
        co_return done.error();
    }
    models::CleanupResponse response;
    response.status = "ok";
    response.message = fmt::format("Cleaned up agent: {}", body.agent_name);
    co_return response;
}

}  // namespace velkor::handlers
