#pragma once

// The pure parts of an agent cleanup: which stored topologies name whom, the patterns of the
// agent's keyed state, and the message its peers receive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/topology.hpp"

namespace velkor::store {

using models::stored_target_peers;

/// "exchange:{agent}:*" then "exchange:*:{agent}", the agent name matching only itself. Each is
/// one key part, to be put behind the escaped scope.
std::vector<std::string> exchange_patterns(std::string_view agent);

/// "mr:{agent}:*", the agent name matching only itself.
std::string region_pattern(std::string_view agent);

/// The inbox message: {"peer":"{agent}","type":"cleanup"}, compact.
std::string cleanup_message(std::string_view agent);

}  // namespace velkor::store
