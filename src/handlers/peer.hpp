#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "error/app_error.hpp"
#include "handlers/listing.hpp"
#include "models/peer.hpp"
#include "store/agents.hpp"
#include "store/redis_repo.hpp"

namespace velkor::handlers {

namespace net = boost::asio;

/// POST /start_peer_agent: registers an agent and tells it which Redis address to use.
net::awaitable<Result<models::StartPeerAgentResponse>> start_peer_agent(
    store::RedisRepo repo, models::StartPeerAgentBody body);

/// POST /query: the registered agents of a scope, as one JSON array written a page at a time.
Listing<store::AgentPages> query_listing(store::RedisRepo repo, models::QueryBody body);

/// POST /cleanup: removes an agent and notifies its peers.
net::awaitable<Result<models::CleanupResponse>> cleanup(store::RedisRepo repo,
                                                        models::CleanupBody body);

}  // namespace velkor::handlers
