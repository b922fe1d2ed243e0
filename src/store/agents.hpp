#pragma once

// The agent hash: the fields a registration writes and how a listing reads them back (pure
// functions), and the operations that send them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "models/json_fields.hpp"
#include "models/peer.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

/// The port listed for an agent whose hash holds no usable `ib_port`.
inline constexpr std::uint32_t kDefaultListedPort = 1;

/// What a registration writes besides the fixed `memory_keys`.
struct AgentFields {
    std::string address;
    std::uint64_t updated_at = 0;
    std::optional<std::string> device;
    std::optional<std::uint32_t> ib_port;
    std::optional<std::string> link_type;
    std::optional<std::string> resource_json;  // also written as `topology`
};

/// "{prefix}-{counter}" with the counter in lower-case hexadecimal.
std::string generated_agent_name(std::string_view prefix, std::int64_t counter);

/// The field/value pairs in the order they are written; optional fields only when given.
std::vector<std::string> registration_fields(const AgentFields& fields);

/// Compact JSON with object members sorted by name.
Result<std::string> resource_text(const models::json& resource);

/// The listed agent for one hash, or nothing when the hash has no `addr` (an empty hash has
/// expired meanwhile). `prefix` is the scoped "agent:" that is cut from the key for the name.
std::optional<models::PeerAgent> peer_agent_from_hash(
    std::string_view key,
    std::string_view prefix,
    const std::vector<std::pair<std::string, std::string>>& fields);

/// Registers an agent under its alias (refused while that alias lives in the scope) or under
/// "{name_prefix}-{counter in hex}", and returns the name.
net::awaitable<Result<std::string>> register_agent(RedisRepo repo, models::StartPeerAgentBody body);

/// The registered agents of a scope, in the order KEYS gives them. Runs on the bulk thread;
/// dropped before its KEYS when the client has hung up meanwhile.
net::awaitable<Result<std::vector<models::PeerAgent>>> list_agents(
    RedisRepo repo, std::optional<std::string> scope);

}  // namespace velkor::store
