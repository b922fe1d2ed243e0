#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "log/logger.hpp"
#include "models/topology.hpp"
#include "store/cleanup_steps.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

namespace {

constexpr auto kTarget = log::Target::RedisRepo;

using PeerSet = std::set<std::string>;

// Best effort: a failed read is no value. A key of another type (something else stored under
// the topology prefix) is named at DEBUG and skipped.
net::awaitable<std::optional<std::string>> get_or_none(redis::PooledConnection& conn,
                                                       std::string key,
                                                       const log::Span* span) {
    auto reply = co_await conn->exec(redis::command("GET", key));
    if (!reply) {
        co_return std::nullopt;
    }
    auto value = redis::as_optional_string(std::move(*reply));
    if (!value) {
        log::debug(kTarget, span, "Cleanup: skipping {}, not a stored topology", key);
        co_return std::nullopt;
    }
    co_return std::move(*value);
}

// Best effort: a failed listing is an empty one.
net::awaitable<std::vector<std::string>> keys_or_none(redis::PooledConnection& conn,
                                                      std::string pattern) {
    auto reply = co_await conn->exec(redis::command("KEYS", pattern));
    if (!reply) {
        co_return std::vector<std::string>{};
    }
    auto keys = redis::as_string_list(std::move(*reply));
    if (!keys) {
        co_return std::vector<std::string>{};
    }
    co_return std::move(*keys);
}

// The agent's own targets, and every agent whose stored topology names it.
net::awaitable<PeerSet> peers_to_notify(redis::PooledConnection& conn,
                                        std::optional<std::string> scope,
                                        std::string agent,
                                        const log::Span* span) {
    PeerSet peers;
    auto own_key = RedisRepo::scoped_key(scope, "spec:topology", agent);
    auto own_spec = co_await get_or_none(conn, own_key, span);
    for (auto& peer : stored_target_peers(own_spec)) {
        peers.insert(std::move(peer));
    }
    auto pattern = RedisRepo::scoped_key(RedisRepo::escape_scope(scope), "spec:topology:*");
    auto prefix = RedisRepo::scoped_key(scope, "spec:topology:");
    auto spec_keys = co_await keys_or_none(conn, pattern);
    for (const auto& key : spec_keys) {
        if (key == own_key) {
            continue;
        }
        auto spec = co_await get_or_none(conn, key, span);
        auto targets = stored_target_peers(spec);
        bool names_agent = std::find(targets.begin(), targets.end(), agent) != targets.end();
        if (names_agent && key.starts_with(prefix)) {
            peers.insert(key.substr(prefix.size()));
        }
    }
    co_return peers;
}

// Every step after the registration is gone: failures are ignored.
net::awaitable<void> delete_agent_state(redis::PooledConnection& conn,
                                        std::optional<std::string> scope,
                                        std::string agent) {
    auto own_spec_key = RedisRepo::scoped_key(scope, "spec:topology", agent);
    co_await conn->exec(redis::command("DEL", own_spec_key));

    auto pattern_scope = RedisRepo::escape_scope(scope);
    for (const auto& pattern : exchange_patterns(agent)) {
        auto keys = co_await keys_or_none(conn, RedisRepo::scoped_key(pattern_scope, pattern));
        for (const auto& key : keys) {
            co_await conn->exec(redis::command("DEL", key));
        }
    }

    auto inbox = RedisRepo::scoped_key(scope, "inbox", agent);
    co_await conn->exec(redis::command("DEL", inbox));

    auto regions =
        co_await keys_or_none(conn, RedisRepo::scoped_key(pattern_scope, region_pattern(agent)));
    if (!regions.empty()) {
        std::vector<std::string_view> del(1, "DEL");
        del.insert(del.end(), regions.begin(), regions.end());
        co_await conn->exec(del);
    }
}

}  // namespace

std::vector<std::string> exchange_patterns(std::string_view agent) {
    auto escaped = RedisRepo::escape_glob(agent);
    std::vector<std::string> patterns;
    patterns.push_back("exchange:" + escaped + ":*");
    patterns.push_back("exchange:*:" + escaped);
    return patterns;
}

std::string region_pattern(std::string_view agent) {
    return "mr:" + RedisRepo::escape_glob(agent) + ":*";
}

std::string cleanup_message(std::string_view agent) {
    models::ordered_json message = models::ordered_json::object();
    message["peer"] = std::string(agent);
    message["type"] = "cleanup";
    return models::dump_compact(message);
}

net::awaitable<Result<void>> RedisRepo::cleanup_agent(std::string agent_name,
                                                      std::optional<std::string> scope) const {
    auto conn = co_await this->conn();
    if (!conn) {
        co_return conn.error();
    }
    auto peers = co_await peers_to_notify(*conn, scope, agent_name, span());

    // The one step that must succeed: without it the agent would still be registered.
    auto agent_key = scoped_key(scope, "agent", agent_name);
    auto deleted = co_await (*conn)->exec(redis::command("DEL", agent_key));
    if (!deleted) {
        co_return redis_failure(deleted.error());
    }
    if (auto count = redis::as_integer(std::move(*deleted)); !count) {
        co_return redis_failure(count.error());
    }

    co_await delete_agent_state(*conn, scope, agent_name);

    auto message = cleanup_message(agent_name);
    for (const auto& peer : peers) {
        auto inbox = scoped_key(scope, "inbox", peer);
        auto pushed = co_await (*conn)->exec(redis::command("LPUSH", inbox, message));
        auto length = pushed ? redis::as_integer(std::move(*pushed))
                             : redis::RedisResult<std::int64_t>(pushed.error());
        if (!length) {
            log::warn(kTarget,
                      span(),
                      "Failed to notify peer {} to clean up connection with {}: {}",
                      peer,
                      agent_name,
                      length.error().message);
            continue;
        }
        log::info(
            kTarget, span(), "Notified peer {} to clean up connection with {}", peer, agent_name);
    }
    log::info(kTarget, span(), "Cleanup completed for agent: {}", agent_name);
    if (auto* m = metrics()) {
        m->agent_cleaned_up();
    }
    co_return Result<void>();
}

}  // namespace velkor::store
