#include "models/topology.hpp"

#include <algorithm>
#include <chrono>

#include "log/logger.hpp"
#include "store/redis_repo.hpp"
#include "store/stream_timestamp.hpp"

namespace velkor::store {

namespace {

constexpr auto kTarget = log::Target::RedisRepo;

// A target's stored list; a failed read counts as no list at all.
std::vector<std::string> stored_targets(const redis::RedisResult<redis::RespValue>& reply) {
    if (!reply) {
        return {};
    }
    auto value = redis::as_optional_string(*reply);
    if (!value) {
        return {};
    }
    return models::stored_target_peers(*value);
}

// The topology a symmetric request leaves on one of its targets: its old list with the agent
// appended unless already there, and nothing else of the old topology.
std::string merged_spec_text(std::vector<std::string> targets,
                             const std::string& agent_id,
                             const std::optional<std::string>& scope) {
    if (std::find(targets.begin(), targets.end(), agent_id) == targets.end()) {
        targets.push_back(agent_id);
    }
    models::DesiredTopologySpec merged;
    merged.target_peers = std::move(targets);
    merged.scope = scope;
    return models::to_json_text(merged);
}

// Adds the agent to every target's spec and sends each target a command naming the agent.
// Targets are handled in list order, a repeated one again. The connection is the caller's.
net::awaitable<void> merge_into_targets(const RedisRepo& repo,
                                        redis::Lease& conn,
                                        std::string agent_id,
                                        std::vector<std::string> targets,
                                        std::optional<std::string> scope) {
    for (const auto& target : targets) {
        auto target_key = RedisRepo::scoped_key(scope, "spec:topology", target);
        auto current = co_await conn.exec(redis::Request("GET", target_key));
        auto merged = merged_spec_text(stored_targets(current), agent_id, scope);
        // Not checked: a target whose spec cannot be written still gets its command.
        co_await conn.exec(redis::Request("SET", target_key, merged));
        co_await repo.push_stream_connect(
            conn, RedisRepo::scoped_key(scope, "stream", target), agent_id);
    }
}

}  // namespace

net::awaitable<Result<void>> RedisRepo::save_topology(std::string agent_id,
                                                      models::DesiredTopologySpec spec) const {
    auto conn = co_await this->conn();
    if (!conn) {
        co_return conn.error();
    }
    auto key = scoped_key(spec.scope, "spec:topology", agent_id);
    auto text = models::to_json_text(spec);
    if (auto ok = co_await exec_as<std::string>(*conn, redis::Request("SET", key, text)); !ok) {
        co_return ok.error();
    }

    // From here on nothing fails the request.
    const std::size_t n = spec.target_peers.size();
    auto stream_key = scoped_key(spec.scope, "stream", agent_id);
    for (const auto& target : spec.target_peers) {
        co_await push_stream_connect(*conn, stream_key, target);
    }
    if (spec.symmetric) {
        co_await merge_into_targets(
            *this, *conn, agent_id, std::move(spec.target_peers), spec.scope);
        log::info(kTarget, span(), "Symmetric: merged {} into {} target peer(s) spec", agent_id, n);
    }
    log::info(kTarget, span(), "Saved desired topology for agent {}: {} peer(s)", agent_id, n);
    co_return Result<void>();
}

net::awaitable<void> RedisRepo::push_stream_connect(redis::Lease& conn,
                                                    std::string stream_key,
                                                    std::string peer) const {
    auto timestamp = stream_timestamp(std::chrono::system_clock::now());
    auto reply = co_await conn.exec(redis::Request("XADD",
                                                   stream_key,
                                                   "MAXLEN",
                                                   "~",
                                                   "1000",
                                                   "*",
                                                   "type",
                                                   "connect_peer",
                                                   "peer",
                                                   peer,
                                                   "timestamp",
                                                   timestamp));
    if (!reply) {
        log::warn(kTarget,
                  span(),
                  "Failed to push connect_peer to stream {}: {}",
                  stream_key,
                  reply.error().message);
        co_return;
    }
    // The new entry's ID is of no use here; only an error reply matters.
    if (auto id = redis::as_string(std::move(*reply)); !id) {
        log::warn(kTarget,
                  span(),
                  "Failed to push connect_peer to stream {}: {}",
                  stream_key,
                  id.error().message);
    }
}

}  // namespace velkor::store
