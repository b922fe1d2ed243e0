/*
 * Cleans up one agent in a scope: finds its peers, deletes its Redis keys and leaves a notice in
 * each peer's inbox. `cleanup_agent` runs these stages on one leased connection. The peers have to
 * be collected first, because they are partly found through the agent's own stored topology, which
 * `delete_agent_state` removes. The registration goes next, and only if that deletion succeeds do
 * the remaining keys and the notices follow. The helpers turn failed reads and listings into empty
 * values, so they cannot stop the cleanup.
 */
#include "store/cleanup.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "models/topology.hpp"
#include "store/repo_state.hpp"
#include "store/scoped_key.hpp"
#include "util/glob.hpp"

namespace velkor::store {

namespace {

constexpr auto kTarget = log::Target::RedisRepo;

using PeerSet = std::set<std::string>;

// Best effort: a failed read is no value. A value of another type (something else stored under
// the topology prefix) is named at DEBUG and skipped.
std::optional<std::string> value_or_none(redis::RedisResult<redis::RespValue> reply,
                                         const std::string& key,
                                         const log::Span* span) {
    if (!reply) {
        return std::nullopt;
    }
    // The result has two layers: the outer one fails when the reply cannot be read as a string,
    // the inner optional may itself be empty and is passed on as no value.
    auto value = redis::as_optional_string(std::move(*reply));
    if (!value) {
        log::debug(kTarget, span, "Cleanup: skipping {}, not a stored topology", key);
        return std::nullopt;
    }
    return std::move(*value);
}

// Best effort: a failed listing is an empty one. One agent's keys are few, so they are gathered
// whole, a page at a time the way the server matches patterns (see `KeyWalk`).
net::awaitable<std::vector<std::string>> keys_or_none(RedisRepo repo,
                                                      redis::Lease conn,
                                                      std::string pattern) {
    KeyWalk walk(std::move(repo), std::move(pattern));
    std::vector<std::string> keys;
    while (!walk.done()) {
        auto page = co_await walk.next(conn);
        if (!page) {
            // A failure on a later page also discards the pages already gathered, so callers work
            // on a complete listing or on none.
            co_return std::vector<std::string>{};
        }
        keys.insert(keys.end(),
                    std::make_move_iterator(page->begin()),
                    std::make_move_iterator(page->end()));
    }
    co_return keys;
}

// The agent's own targets, and every agent whose stored topology names it.
net::awaitable<PeerSet> peers_to_notify(RedisRepo repo,
                                        redis::Lease conn,
                                        std::optional<std::string> scope,
                                        std::string agent) {
    const log::Span* span = repo.span();
    // A set, because a peer can be found from both sides: if a lists b and b lists a, cleaning up
    // a still sends b one notice.
    PeerSet peers;
    auto own_key = scoped_key(scope, "spec:topology", agent);
    auto own_spec =
        value_or_none(co_await conn.exec(redis::Request("GET", own_key)), own_key, span);
    for (auto& peer : stored_target_peers(own_spec)) {
        peers.insert(std::move(peer));
    }
    // The pattern needs the escaped scope because the server matches it as a glob; the prefix
    // takes the plain scope because it is compared literally with the keys that come back.
    auto pattern = scoped_key(escape_scope(scope), "spec:topology:*");
    auto prefix = scoped_key(scope, "spec:topology:");
    auto spec_keys = co_await keys_or_none(repo, conn, pattern);
    // The agent's own topology was read above and needs no second GET.
    std::erase(spec_keys, own_key);
    // Every other topology is read in one batch.
    redis::Request reads;
    for (const auto& key : spec_keys) {
        reads.push("GET", key);
    }
    auto specs = co_await conn.exec_batch(std::move(reads));
    for (std::size_t i = 0; i < spec_keys.size(); ++i) {
        const auto& key = spec_keys[i];
        std::optional<std::string> spec;
        // When the batch fails as a whole, `spec` stays empty for each key, and the result is just
        // the agent's own targets.
        if (specs) {
            spec = value_or_none(std::move((*specs)[i]), key, span);
        }
        auto targets = stored_target_peers(spec);
        bool names_agent = std::find(targets.begin(), targets.end(), agent) != targets.end();
        // The cut by `prefix.size()` yields a peer name only if the key really begins with the
        // prefix. A key ending in "spec:topology:b" whose targets include the agent adds "b".
        if (names_agent && key.starts_with(prefix)) {
            peers.insert(key.substr(prefix.size()));
        }
    }
    co_return peers;
}

// Every step after the registration is gone: failures are ignored.
net::awaitable<void> delete_agent_state(RedisRepo repo,
                                        redis::Lease conn,
                                        std::optional<std::string> scope,
                                        std::string agent) {
    auto own_spec_key = scoped_key(scope, "spec:topology", agent);
    co_await conn.exec(redis::Request("DEL", own_spec_key));

    auto pattern_scope = escape_scope(scope);
    for (const auto& pattern : exchange_patterns(agent)) {
        auto keys = co_await keys_or_none(repo, conn, scoped_key(pattern_scope, pattern));
        // Each key gets its own DEL, all sent in one batch per pattern.
        redis::Request deletes;
        for (const auto& key : keys) {
            deletes.push("DEL", key);
        }
        co_await conn.exec_batch(std::move(deletes));
    }

    auto inbox = scoped_key(scope, "inbox", agent);
    co_await conn.exec(redis::Request("DEL", inbox));

    auto regions =
        co_await keys_or_none(repo, conn, scoped_key(pattern_scope, region_pattern(agent)));
    // Here all keys go into a single DEL, which Redis rejects without at least one key, hence the
    // check.
    if (!regions.empty()) {
        co_await conn.exec(redis::Request("DEL", regions));
    }
}

}  // namespace

std::vector<std::string> exchange_patterns(std::string_view agent) {
    // Two patterns are needed because the agent can stand in either position: "n1" gives
    // "exchange:n1:*" and "exchange:*:n1".
    auto escaped = util::escape_glob(agent);
    std::vector<std::string> patterns;
    patterns.push_back("exchange:" + escaped + ":*");
    patterns.push_back("exchange:*:" + escaped);
    return patterns;
}

std::string region_pattern(std::string_view agent) {
    return "mr:" + util::escape_glob(agent) + ":*";
}

std::string cleanup_message(std::string_view agent) {
    // The ordered type keeps insertion order, so "peer" comes before "type", and building it as
    // JSON escapes quotes in the name. Agent "n1" gives {"peer":"n1","type":"cleanup"}.
    models::ordered_json message = models::ordered_json::object();
    message["peer"] = std::string(agent);
    message["type"] = "cleanup";
    return models::dump_compact(message);
}

net::awaitable<Result<void>> cleanup_agent(RedisRepo repo,
                                           std::string agent_name,
                                           std::optional<std::string> scope) {
    auto conn = co_await store::conn(repo, Use::Cleanup);
    if (!conn) {
        co_return conn.error();
    }
    auto peers = co_await peers_to_notify(repo, *conn, scope, agent_name);

    // The one step that must succeed: without it the agent would still be registered.
    auto agent_key = scoped_key(scope, "agent", agent_name);
    auto deleted = co_await exec_as<std::int64_t>(*conn, redis::Request("DEL", agent_key));
    // DEL answers with the number of keys removed, and a 0 is no error here: cleaning up an agent
    // whose registration has already expired still removes its state and tells its peers. On an
    // error the topology is still in place, so a repeated call can find the same peers.
    if (!deleted) {
        co_return deleted.error();
    }

    co_await delete_agent_state(repo, *conn, scope, agent_name);

    // The peers' notices go out in one batch.
    auto message = cleanup_message(agent_name);
    redis::Request notices;
    for (const auto& peer : peers) {
        notices.push("LPUSH", scoped_key(scope, "inbox", peer), message);
    }
    auto pushed = co_await conn->exec_batch(std::move(notices));
    // Replies are matched to peers by position. This holds because `peers` is not changed between
    // the two loops and a set is walked in the same order each time.
    std::size_t index = 0;
    for (const auto& peer : peers) {
        // If the whole batch failed, each peer gets that same error and its own warning; `index`
        // is then not used.
        auto length = pushed ? redis::as_integer(std::move((*pushed)[index++]))
                             : redis::RedisResult<std::int64_t>(pushed.error());
        if (!length) {
            log::warn(kTarget,
                      repo.span(),
                      "Failed to notify peer {} to clean up connection with {}: {}",
                      peer,
                      agent_name,
                      length.error().message);
            continue;
        }
        log::info(kTarget,
                  repo.span(),
                  "Notified peer {} to clean up connection with {}",
                  peer,
                  agent_name);
    }
    log::info(kTarget, repo.span(), "Cleanup completed for agent: {}", agent_name);
    // Counted before replication is confirmed, so a cleanup that returns a replication error is in
    // the metric too.
    if (auto* m = repo.metrics()) {
        m->agent_cleaned_up();
    }
    // An error from here reaches the caller after the deletions and notices have been sent; it
    // does not mean that the agent is still registered.
    co_return co_await confirm_replicated(repo, *conn);
}

}  // namespace velkor::store
