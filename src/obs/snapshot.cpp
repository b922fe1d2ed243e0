#include "obs/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>

#include "obs/document.hpp"
#include "obs/snapshot_reader.hpp"
#include "redis/client.hpp"
#include "redis/redis_url.hpp"
#include "redis/resp.hpp"
#include "redis/tls_context.hpp"
#include "util/cpus.hpp"
#include "util/env.hpp"
#include "util/glob.hpp"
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

// The values of the keys in one MGET; nothing for a key that is gone or holds no string.
net::awaitable<RedisResult<std::vector<std::optional<std::string>>>> fetch_values(
    redis::Lease& conn, std::span<const std::string> keys) {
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
net::awaitable<RedisResult<std::vector<std::string>>> types_of(
    redis::Lease& conn, const std::vector<std::string>& keys) {
    redis::Request types;
    for (const auto& key : keys) {
        types.push("TYPE", key);
    }
    auto replies = co_await conn.exec_batch(std::move(types));
    if (!replies) {
        co_return replies.error();
    }
    std::vector<std::string> kinds;
    for (auto& reply : *replies) {
        auto type = redis::as_string(std::move(reply));
        kinds.push_back(type ? std::move(*type) : std::string("none"));
    }
    co_return kinds;
}

// Keys per slice that one thread parses at a time: small enough for two threads to share the
// work evenly, large enough that handing a slice over costs nothing beside parsing it.
constexpr std::size_t kSliceKeys = 256;

// A key that holds no readable snapshot; an empty `why` for one without a string value, whose
// type is asked for once every slice is read.
struct Unread {
    std::string key;
    std::string why;
};

struct Slice {
    std::span<std::string> keys;
    std::span<std::optional<std::string>> values;
    std::vector<ObsSnapshot> snapshots;
    std::vector<Unread> unread;
};

struct ReadOptions {
    std::uint64_t stale_ms = 0;
    bool keep_documents = false;
};

// Every snapshot of the slice, in key order, each stored text let go as soon as it is read.
void read_slice(Slice& slice, std::uint64_t now, const ReadOptions& options) {
    slice.snapshots.reserve(slice.keys.size());
    for (std::size_t i = 0; i < slice.keys.size(); ++i) {
        auto& key = slice.keys[i];
        auto& value = slice.values[i];
        if (!value) {
            slice.unread.push_back({std::move(key), {}});
            continue;
        }
        auto s = parse_snapshot(key, *value, now, options.stale_ms, options.keep_documents);
        std::string().swap(*value);
        if (!s) {
            slice.unread.push_back({std::move(key), "not JSON"});
            continue;
        }
        slice.snapshots.push_back(std::move(*s));
    }
}

// Parsing is most of the work of reading a fleet: the slices are parsed by a thread of its own
// and by the reading thread together. Alone on one CPU, the reading thread parses them all.
class SliceParser {
public:
    SliceParser(std::uint64_t now, ReadOptions options) : now_(now), options_(options) {
        if (util::available_cpus() > 1) {
            worker_ = std::thread([this] { work(); });
        }
    }
    ~SliceParser() { close(); }
    SliceParser(const SliceParser&) = delete;
    SliceParser& operator=(const SliceParser&) = delete;

    void add(Slice& slice) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&slice);
        }
        wake_.notify_one();
    }

    /// Once every slice has been added: parses what is left, with the worker, until all is done;
    /// rethrows the worker's failure.
    void finish() {
        while (parse_one()) {
        }
        close();
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    bool parse_one() {
        Slice* slice = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return false;
            }
            slice = queue_.front();
            queue_.pop_front();
        }
        read_slice(*slice, now_, options_);
        return true;
    }

    void work() {
        try {
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                    if (queue_.empty()) {
                        return;
                    }
                }
                parse_one();
            }
        } catch (...) {
            failure_ = std::current_exception();  // read after the join
        }
    }

    const std::uint64_t now_;
    const ReadOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Slice*> queue_;
    bool closed_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

struct Fetched {
    std::vector<Slice> slices;
    std::vector<std::string> missing_types;  // for each `Unread` without a reason, in order
};

// SCAN, one MGET, and TYPE for the keys without a string value, on one connection; the values
// parsed as they are read.
net::awaitable<RedisResult<Fetched>> fetch_all(std::shared_ptr<redis::Client> client,
                                               std::string pattern,
                                               ReadOptions options) {
    auto conn = co_await client->acquire();
    if (!conn) {
        co_return conn.error();
    }
    Fetched out;
    auto scanned = co_await scan_keys(*conn, std::move(pattern));
    if (!scanned) {
        co_return scanned.error();
    }
    auto& keys = *scanned;
    if (keys.empty()) {
        co_return out;
    }
    auto values = co_await fetch_values(*conn, keys);
    if (!values) {
        co_return values.error();
    }
    {
        // One clock reading for all snapshots, so their ages compare.
        SliceParser parser(now_ms(), options);
        out.slices.resize((keys.size() + kSliceKeys - 1) / kSliceKeys);
        for (std::size_t n = 0; n < out.slices.size(); ++n) {
            const std::size_t first = n * kSliceKeys;
            const std::size_t size = std::min(kSliceKeys, keys.size() - first);
            out.slices[n].keys = std::span<std::string>(keys).subspan(first, size);
            out.slices[n].values =
                std::span<std::optional<std::string>>(*values).subspan(first, size);
            parser.add(out.slices[n]);
        }
        parser.finish();
    }
    std::vector<std::string> missing;
    for (const auto& slice : out.slices) {
        for (const auto& unread : slice.unread) {
            if (unread.why.empty()) {
                missing.push_back(unread.key);
            }
        }
    }
    if (!missing.empty()) {
        auto kinds = co_await types_of(*conn, missing);
        if (!kinds) {
            co_return kinds.error();
        }
        out.missing_types = std::move(*kinds);
    }
    co_return out;
}

// A command-line tool needs no thread pool: the shared client runs on a local io_context until
// the reads are done, with the same URL handling, handshake and time limits as the service.
RedisResult<Fetched> fetch_on_local_context(const redis::RedisUrl& url,
                                            const redis::TlsOptions& tls,
                                            std::string pattern,
                                            ReadOptions options) {
    net::io_context io;
    redis::ClientOptions client_options;
    client_options.timeout = kTimeLimit;
    if (url.tls) {
        auto streams = redis::tls_streams(tls);
        if (!streams) {
            return streams.error();
        }
        client_options.streams = std::move(*streams);
    }
    auto client = redis::Client::create(io.get_executor(), url, client_options);
    std::optional<RedisResult<Fetched>> result;
    std::exception_ptr failure;
    net::co_spawn(io,
                  fetch_all(client, std::move(pattern), options),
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

RedisResult<std::vector<ObsSnapshot>> scan_snapshots(const app::ObsQueryArgs& args,
                                                     SkippedSnapshots& skipped,
                                                     bool keep_documents) {
    auto url = redis::parse_redis_url(effective_redis_url(args));
    if (!url) {
        return url.error();
    }
    auto fetched = fetch_on_local_context(
        *url, args.redis_tls, snapshot_pattern(args.scope), {args.stale_ms, keep_documents});
    if (!fetched) {
        return fetched.error();
    }
    std::size_t total = 0;
    for (const auto& slice : fetched->slices) {
        total += slice.snapshots.size();
    }
    std::vector<ObsSnapshot> snapshots;
    snapshots.reserve(total);
    std::size_t next_missing = 0;
    for (auto& slice : fetched->slices) {
        std::move(slice.snapshots.begin(), slice.snapshots.end(), std::back_inserter(snapshots));
        for (auto& unread : slice.unread) {
            if (!unread.why.empty()) {
                note_skipped(skipped, unread.key, std::move(unread.why));
                continue;
            }
            const auto& type = fetched->missing_types[next_missing++];
            if (type != "none") {
                note_skipped(skipped, unread.key, kind_of_value(type) + ", not a string");
            }
        }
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
                                          std::string_view text,
                                          std::uint64_t now_ms,
                                          std::uint64_t stale_ms,
                                          bool keep_document) {
    ObsSnapshot s;
    if (!read_snapshot_members(text, s, keep_document ? &s.document : nullptr)) {
        return std::nullopt;
    }
    s.key = std::move(key);
    s.age_ms = now_ms > s.reported_at_ms ? now_ms - s.reported_at_ms : 0;
    s.stale = s.age_ms > stale_ms;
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
    return util::escape_glob(*scope) + ":obs:peer:*";
}

std::string effective_redis_url(const app::ObsQueryArgs& args) {
    if (auto from_env = util::env_text("VELKOR_REDIS_URL")) {
        return *from_env;
    }
    return args.redis_url;
}

}  // namespace velkor::obs
