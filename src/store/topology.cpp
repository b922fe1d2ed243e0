#include "store/topology.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "log/logger.hpp"
#include "store/repo_state.hpp"
#include "store/scoped_key.hpp"
#include "store/stream_timestamp.hpp"

namespace velkor::store {

namespace {

constexpr auto kTarget = log::Target::RedisRepo;

// How many times a target's topology is read and written back before the merge gives up on it.
// A failed attempt means another writer got in between, so each one is some other request's
// progress; this is far above what any number of simultaneous declarations needs in practice.
constexpr int kMergeAttempts = 16;

// What the read of a target's topology found, in the terms the compare-and-set script checks:
// no key, a text, or a key of another type (which the merge replaces like a plain SET would).
struct StoredTopology {
    std::string state;
    std::string text;
};

// Nothing when the read itself failed: what is stored is unknown then.
std::optional<StoredTopology> classify(const redis::RespValue& reply) {
    if (const auto* text = std::get_if<redis::BulkString>(&reply.value)) {
        return StoredTopology{"string", text->bytes};
    }
    if (std::holds_alternative<redis::Nil>(reply.value)) {
        return StoredTopology{"absent", {}};
    }
    if (std::holds_alternative<redis::ErrorReply>(reply.value)) {
        return StoredTopology{"other", {}};
    }
    return std::nullopt;
}

// The compare-and-set script's answer when the key had changed: {state, text}. Nothing for a
// write that went through (1) or any other answer (an error: not looked at, like a plain SET).
std::optional<StoredTopology> changed_to(const redis::RespValue& reply) {
    const auto* now = std::get_if<redis::RespArray>(&reply.value);
    if (now == nullptr || now->size() != 2) {
        return std::nullopt;
    }
    const auto* state = std::get_if<redis::BulkString>(&(*now)[0].value);
    const auto* text = std::get_if<redis::BulkString>(&(*now)[1].value);
    if (state == nullptr || text == nullptr) {
        return std::nullopt;
    }
    return StoredTopology{state->bytes, text->bytes};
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

// Adds the agent to one target's topology without losing a concurrent write: the new text is
// built here with the ordered writer and stored only if the key still holds what was read (a
// script compares and sets in one step), else the whole read-append-write is done again.
// Best effort, like the rest of the merge: failures are not reported.
net::awaitable<void> merge_into_target(RedisRepo repo,
                                       redis::Lease conn,
                                       std::string target_key,
                                       std::string agent_id,
                                       std::optional<std::string> scope) {
    std::optional<StoredTopology> stored;
    for (int attempt = 0; attempt < kMergeAttempts; ++attempt) {
        if (!stored) {
            auto current = co_await conn.exec(redis::Request("GET", target_key));
            if (!current) {
                co_return;
            }
            stored = classify(*current);
            if (!stored) {
                co_return;
            }
        }
        std::optional<std::string> text;
        if (stored->state == "string") {
            text = stored->text;
        }
        auto merged = merged_spec_text(models::stored_target_peers(text), agent_id, scope);
        auto reply = co_await conn.exec(redis::eval(
            repo.scripts().set_if_unchanged, 1, target_key, stored->state, stored->text, merged));
        if (!reply) {
            co_return;
        }
        // Changed since the read: the script says what the key holds now, and the merge is
        // done again from there.
        stored = changed_to(*reply);
        if (!stored) {
            co_return;
        }
    }
    log::warn(kTarget,
              repo.span(),
              "Symmetric: {} changed on each of {} attempts, {} not merged into it",
              target_key,
              kMergeAttempts,
              agent_id);
}

// Adds the agent to every target's spec and sends each target a command naming the agent.
// Targets are handled in list order, a repeated one again. The connection is the caller's.
net::awaitable<void> merge_into_targets(RedisRepo repo,
                                        redis::Lease conn,
                                        std::string agent_id,
                                        std::vector<std::string> targets,
                                        std::optional<std::string> scope) {
    for (const auto& target : targets) {
        co_await merge_into_target(
            repo, conn, scoped_key(scope, "spec:topology", target), agent_id, scope);
        // A target whose spec could not be written still gets its command.
        co_await push_stream_connect(repo, conn, scoped_key(scope, "stream", target), agent_id);
    }
}

// Each element of the script's answer is one append: its entry ID, or its error.
void warn_failed_appends(const RedisRepo& repo,
                         const std::string& stream_key,
                         const redis::RespValue& reply) {
    const auto* appends = std::get_if<redis::RespArray>(&reply.value);
    if (appends == nullptr) {
        log::warn(kTarget,
                  repo.span(),
                  "Failed to push connect_peer to stream {}: unexpected reply of type {}",
                  stream_key,
                  redis::shape_name(reply));
        return;
    }
    for (const auto& append : *appends) {
        if (const auto* error = std::get_if<redis::ErrorReply>(&append.value)) {
            log::warn(kTarget,
                      repo.span(),
                      "Failed to push connect_peer to stream {}: {}",
                      stream_key,
                      error->text);
        }
    }
}

}  // namespace

net::awaitable<Result<void>> save_topology(RedisRepo repo,
                                           std::string agent_id,
                                           models::DesiredTopologySpec spec) {
    auto conn = co_await store::conn(repo, Use::Durable);
    if (!conn) {
        co_return conn.error();
    }
    auto key = scoped_key(spec.scope, "spec:topology", agent_id);
    auto stream_key = scoped_key(spec.scope, "stream", agent_id);
    auto text = models::to_json_text(spec);
    // The topology and its connect commands are written in one step: two declarations for one
    // agent at once cannot leave the stored topology of one with the commands of the other.
    // The commands share one timestamp, the time of that step.
    auto timestamp = stream_timestamp(std::chrono::system_clock::now());
    auto reply = co_await conn->exec(redis::eval(
        repo.scripts().save_topology, 2, key, stream_key, text, timestamp, spec.target_peers));
    if (!reply) {
        co_return redis_failure(reply.error());
    }
    if (const auto* error = std::get_if<redis::ErrorReply>(&reply->value)) {
        // The topology itself was refused: nothing of the request is written.
        co_return AppError::redis(error->text);
    }

    // From here on nothing fails the request.
    const std::size_t n = spec.target_peers.size();
    warn_failed_appends(repo, stream_key, *reply);
    if (spec.symmetric) {
        co_await merge_into_targets(
            repo, *conn, agent_id, std::move(spec.target_peers), spec.scope);
        log::info(
            kTarget, repo.span(), "Symmetric: merged {} into {} target peer(s) spec", agent_id, n);
    }
    log::info(kTarget, repo.span(), "Saved desired topology for agent {}: {} peer(s)", agent_id, n);
    co_return co_await confirm_replicated(repo, *conn);
}

net::awaitable<void> push_stream_connect(RedisRepo repo,
                                         redis::Lease conn,
                                         std::string stream_key,
                                         std::string peer) {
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
                  repo.span(),
                  "Failed to push connect_peer to stream {}: {}",
                  stream_key,
                  reply.error().message);
        co_return;
    }
    // The new entry's ID is of no use here; only an error reply matters.
    if (auto id = redis::as_string(std::move(*reply)); !id) {
        log::warn(kTarget,
                  repo.span(),
                  "Failed to push connect_peer to stream {}: {}",
                  stream_key,
                  id.error().message);
    }
}

}  // namespace velkor::store
