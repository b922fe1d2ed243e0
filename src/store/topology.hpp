#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "error/app_error.hpp"
#include "models/topology.hpp"
#include "redis/client.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

/// Stores the agent's spec, sends a connect command per target to the agent's stream and, for a
/// symmetric spec, adds the agent to every target's spec and stream. Fails only before the first
/// append; everything after the agent's topology is written is best effort.
net::awaitable<Result<void>> save_topology(RedisRepo repo,
                                           std::string agent_id,
                                           models::DesiredTopologySpec spec);

/// Appends one connect command naming `peer` to the stream (trimmed to about 1000 entries), on
/// the caller's connection. Never fails: a failure is logged and swallowed.
net::awaitable<void> push_stream_connect(RedisRepo repo,
                                         redis::Lease conn,
                                         std::string stream_key,
                                         std::string peer);

}  // namespace velkor::store
