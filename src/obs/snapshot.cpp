#include "obs/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "obs/snapshot_reader.hpp"
#include "redis/blocking_client.hpp"
#include "redis/redis_url.hpp"
#include "redis/resp.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace velkor::obs {

namespace {

std::uint64_t now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

using redis::RedisError;
using redis::RedisResult;

RedisError unexpected_reply(const redis::RespValue& reply, std::string_view command) {
    if (const auto* err = std::get_if<redis::ErrorReply>(&reply.value)) {
        return {RedisError::Kind::Reply, err->text};
    }
    return {RedisError::Kind::Type,
            fmt::format("Response was of incompatible type: {} answered {}",
                        command,
                        redis::shape_name(reply))};
}

// Every key that SCAN reports for the pattern, in the order received, repeats included.
RedisResult<std::vector<std::string>> scan_keys(redis::BlockingClient& client,
                                                const std::string& pattern) {
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
        auto reply = client.exec(redis::Request("SCAN", cursor, "MATCH", pattern, "COUNT", 200));
        if (!reply) {
            return reply.error();
        }
        auto* parts = std::get_if<redis::RespArray>(&reply->value);
        if (parts == nullptr || parts->size() != 2) {
            return unexpected_reply(*reply, "SCAN");
        }
        auto next = redis::as_string((*parts)[0]);
        auto batch = redis::as_string_list(std::move((*parts)[1]));
        if (!next || !batch) {
            return next ? batch.error() : next.error();
        }
        cursor = std::move(*next);
        keys.insert(keys.end(),
                    std::make_move_iterator(batch->begin()),
                    std::make_move_iterator(batch->end()));
    } while (cursor != "0");
    return keys;
}

// The values of all keys in one MGET; nothing for a key that is gone or holds no string.
RedisResult<std::vector<std::optional<std::string>>> fetch_values(
    redis::BlockingClient& client, const std::vector<std::string>& keys) {
    auto reply = client.exec(redis::Request("MGET", keys));
    if (!reply) {
        return reply.error();
    }
    auto values = redis::as_optional_string_list(std::move(*reply));
    if (!values) {
        return values.error();
    }
    if (values->size() != keys.size()) {
        return RedisError{RedisError::Kind::Type,
                          "Response was of incompatible type: MGET answered the wrong count"};
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& value = (*values)[i];
        if (value && !util::is_valid_utf8(*value)) {
            return RedisError{
                RedisError::Kind::Type,
                "Response was of incompatible type: the value of " +
                    json(keys[i]).dump(-1, ' ', false, json::error_handler_t::replace) +
                    " is not valid UTF-8"};
        }
    }
    return values;
}

}  // namespace

RedisResult<std::vector<ObsSnapshot>> scan_snapshots(const cli::ObsQueryArgs& args) {
    auto url = redis::parse_redis_url(effective_redis_url(args));
    if (!url) {
        return url.error();
    }
    auto client = redis::BlockingClient::connect(*url);
    if (!client) {
        return client.error();
    }
    auto keys = scan_keys(*client, snapshot_pattern(args.scope));
    if (!keys) {
        return keys.error();
    }
    // One clock reading for all snapshots, so their ages compare.
    const std::uint64_t now = now_ms();
    std::vector<ObsSnapshot> snapshots;
    if (keys->empty()) {
        return snapshots;
    }
    auto values = fetch_values(*client, *keys);
    if (!values) {
        return values.error();
    }
    snapshots.reserve(keys->size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
        auto& value = (*values)[i];
        if (!value) {
            continue;
        }
        auto s = parse_snapshot(std::move((*keys)[i]), std::move(*value), now, args.stale_ms);
        if (!s) {
            continue;
        }
        // Only the JSON views print the documents themselves; the tables let them go at once.
        if (!args.json) {
            std::string().swap(s->raw);
        }
        snapshots.push_back(std::move(*s));
    }
    sort_snapshots(snapshots);
    return snapshots;
}

std::string_view state_word(const ObsSnapshot& s) {
    if (s.status == "stopped") {
        return "stopped";
    }
    if (s.status == "starting") {
        return "starting";
    }
    return s.stale ? "stale" : "alive";
}

std::optional<ObsSnapshot> parse_snapshot(std::string key,
                                          std::string text,
                                          std::uint64_t now_ms,
                                          std::uint64_t stale_ms) {
    ObsSnapshot s;
    if (!read_snapshot_members(text, s)) {
        return std::nullopt;
    }
    s.key = std::move(key);
    s.age_ms = now_ms > s.reported_at_ms ? now_ms - s.reported_at_ms : 0;
    s.stale = s.age_ms > stale_ms;
    s.raw = std::move(text);
    return s;
}

void sort_snapshots(std::vector<ObsSnapshot>& snapshots) {
    // std::string compares its bytes as unsigned char, shorter prefix first.
    std::stable_sort(
        snapshots.begin(), snapshots.end(), [](const ObsSnapshot& a, const ObsSnapshot& b) {
            return a.peer_id < b.peer_id;
        });
}

std::string snapshot_pattern(const std::optional<std::string>& scope) {
    if (!scope || scope->empty()) {
        return "obs:peer:*";
    }
    // The scope is an exact prefix: glob characters in it match only themselves.
    std::string pattern;
    for (char c : *scope) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + ":obs:peer:*";
}

std::string effective_redis_url(const cli::ObsQueryArgs& args) {
    if (auto from_env = util::env_text("VELKOR_REDIS_URL")) {
        return *from_env;
    }
    return args.redis_url;
}

}  // namespace velkor::obs
