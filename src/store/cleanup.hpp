#pragma once

// An agent cleanup, and its pure parts: which stored topologies name whom, the patterns of the
// agent's keyed state, and the message its peers receive.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "models/topology.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

using models::stored_target_peers;

/// "exchange:{agent}:*" then "exchange:*:{agent}", the agent name matching only itself. Each is
/// one key part, to be put behind the escaped scope.
std::vector<std::string> exchange_patterns(std::string_view agent);

/// "mr:{agent}:*", the agent name matching only itself.
std::string region_pattern(std::string_view agent);

/// The inbox message: {"peer":"{agent}","type":"cleanup"}, compact.
std::string cleanup_message(std::string_view agent);

/// Removes an agent's registration and keyed state and tells its peers through their inboxes.
/// Only a failed deletion of the registration is reported; every other step is best effort.
net::awaitable<Result<void>> cleanup_agent(RedisRepo repo,
                                           std::string agent_name,
                                           std::optional<std::string> scope);

}  // namespace velkor::store
