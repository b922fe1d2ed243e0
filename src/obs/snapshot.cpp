#include "obs/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "obs/snapshot_reader.hpp"
#include "redis/client.hpp"
#include "redis/redis_url.hpp"
#include "redis/resp.hpp"
#include "redis/tls_context.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace velkor::obs {

namespace {

namespace net = boost::asio;

// A Redis that accepts and never answers (stopped, or not Redis at all) must not hang a command
// line tool: connecting and every reply have this long.
constexpr auto kTimeLimit = std::chrono::seconds(5);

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
net::awaitable<RedisResult<std::vector<std::string>>> scan_keys(redis::Lease& conn,
                                                                std::string pattern) {
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
        auto reply =
            co_await conn.exec(redis::Request("SCAN", cursor, "MATCH", pattern, "COUNT", 200));
        if (!reply) {
            co_return reply.error();
        }
        auto* parts = std::get_if<redis::RespArray>(&reply->value);
        if (parts == nullptr || parts->size() != 2) {
            co_return unexpected_reply(*reply, "SCAN");
        }
        auto next = redis::as_string((*parts)[0]);
        auto batch = redis::as_string_list(std::move((*parts)[1]));
        if (!next || !batch) {
            co_return next ? batch.error() : next.error();
        }
        cursor = std::move(*next);
        keys.insert(keys.end(),
                    std::make_move_iterator(batch->begin()),
                    std::make_move_iterator(batch->end()));
    } while (cursor != "0");
    co_return keys;
}

// The values of all keys in one MGET; nothing for a key that is gone or holds no string.
net::awaitable<RedisResult<std::vector<std::optional<std::string>>>> fetch_values(
    redis::Lease& conn, const std::vector<std::string>& keys) {
    auto reply = co_await conn.exec(redis::Request("MGET", keys));
    if (!reply) {
        co_return reply.error();
    }
    auto values = redis::as_optional_string_list(std::move(*reply));
    if (!values) {
        co_return values.error();
    }
    if (values->size() != keys.size()) {
        co_return RedisError{RedisError::Kind::Type,
                             "Response was of incompatible type: MGET answered the wrong count"};
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& value = (*values)[i];
        if (value && !util::is_valid_utf8(*value)) {
            co_return RedisError{
                RedisError::Kind::Type,
                "Response was of incompatible type: the value of " +
                    json(keys[i]).dump(-1, ' ', false, json::error_handler_t::replace) +
                    " is not valid UTF-8"};
        }
    }
    co_return values;
}

// "a hash" for TYPE's "hash": what a key holds instead of a string.
std::string kind_of_value(std::string_view type) {
    if (type == "zset") {
        return "a sorted set";
    }
    return fmt::format("a {}", type);
}

void note_skipped(SkippedSnapshots& skipped, const std::string& key, std::string why) {
    if (skipped.first.size() < SkippedSnapshots::kShown) {
        skipped.first.push_back({key, std::move(why)});
    }
    ++skipped.count;
}

// Why the keys that MGET answered with nothing were left out: a key of another type is skipped,
// one deleted since SCAN is simply gone. One batch of TYPE commands, only for those keys.
net::awaitable<RedisResult<void>> note_non_strings(redis::Lease& conn,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<std::size_t>& missing,
                                                   std::vector<std::string>& kinds) {
    redis::Request types;
    for (auto i : missing) {
        types.push("TYPE", keys[i]);
    }
    auto replies = co_await conn.exec_batch(std::move(types));
    if (!replies) {
        co_return replies.error();
    }
    kinds.clear();
    for (auto& reply : *replies) {
        auto type = redis::as_string(std::move(reply));
        kinds.push_back(type ? std::move(*type) : std::string("none"));
    }
    co_return RedisResult<void>();
}

struct Fetched {
    std::vector<std::string> keys;
    std::vector<std::optional<std::string>> values;
    std::vector<std::size_t> missing;  // indexes of keys MGET had no string for
    std::vector<std::string> missing_types;
};

// SCAN, one MGET, and TYPE for the keys without a string value, on one connection.
net::awaitable<RedisResult<Fetched>> fetch_all(std::shared_ptr<redis::Client> client,
                                               std::string pattern) {
    auto conn = co_await client->acquire();
    if (!conn) {
        co_return conn.error();
    }
    Fetched out;
    auto keys = co_await scan_keys(*conn, std::move(pattern));
    if (!keys) {
        co_return keys.error();
    }
    out.keys = std::move(*keys);
    if (out.keys.empty()) {
        co_return out;
    }
    auto values = co_await fetch_values(*conn, out.keys);
    if (!values) {
        co_return values.error();
    }
    out.values = std::move(*values);
    for (std::size_t i = 0; i < out.values.size(); ++i) {
        if (!out.values[i]) {
            out.missing.push_back(i);
        }
    }
    if (!out.missing.empty()) {
        auto typed = co_await note_non_strings(*conn, out.keys, out.missing, out.missing_types);
        if (!typed) {
            co_return typed.error();
        }
    }
    co_return out;
}

// A command-line tool needs no thread pool: the shared client runs on a local io_context until
// the reads are done, with the same URL handling, handshake and time limits as the service.
RedisResult<Fetched> fetch_on_local_context(const redis::RedisUrl& url,
                                            const redis::TlsOptions& tls,
                                            std::string pattern) {
    net::io_context io;
    redis::ClientOptions options;
    options.timeout = kTimeLimit;
    options.connections = 1;
    options.bulk_connections = 1;
    if (url.tls) {
        auto streams = redis::tls_streams(tls);
        if (!streams) {
            return streams.error();
        }
        options.streams = std::move(*streams);
    }
    auto client = redis::Client::create(io.get_executor(), url, options);
    std::optional<RedisResult<Fetched>> result;
    std::exception_ptr failure;
    net::co_spawn(io,
                  fetch_all(client, std::move(pattern)),
                  [&](std::exception_ptr e, RedisResult<Fetched> r) {
                      failure = e;
                      result.emplace(std::move(r));
                      // The connection's reader would wait for Redis forever: stop here.
                      io.stop();
                  });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

}  // namespace

RedisResult<std::vector<ObsSnapshot>> scan_snapshots(const cli::ObsQueryArgs& args,
                                                     SkippedSnapshots& skipped) {
    auto url = redis::parse_redis_url(effective_redis_url(args));
    if (!url) {
        return url.error();
    }
    auto fetched = fetch_on_local_context(*url, args.redis_tls, snapshot_pattern(args.scope));
    if (!fetched) {
        return fetched.error();
    }
    auto& keys = fetched->keys;
    auto& values = fetched->values;
    // One clock reading for all snapshots, so their ages compare.
    const std::uint64_t now = now_ms();
    std::vector<ObsSnapshot> snapshots;
    snapshots.reserve(keys.size());
    std::size_t next_missing = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto& value = values[i];
        if (!value) {
            const auto& type = fetched->missing_types[next_missing++];
            if (type != "none") {
                note_skipped(skipped, keys[i], kind_of_value(type) + ", not a string");
            }
            continue;
        }
        auto key = keys[i];
        auto s = parse_snapshot(std::move(keys[i]), std::move(*value), now, args.stale_ms);
        if (!s) {
            note_skipped(skipped, key, "not JSON");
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

std::string skipped_line(const SkippedSnapshots& skipped) {
    std::string line = fmt::format(
        "obs: skipped {} unreadable snapshot{}:", skipped.count, skipped.count == 1 ? "" : "s");
    const char* separator = " ";
    for (const auto& [key, why] : skipped.first) {
        line += fmt::format("{}{} ({})", separator, key, why);
        separator = ", ";
    }
    if (skipped.count > skipped.first.size()) {
        line += ", ...";
    }
    return line;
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
