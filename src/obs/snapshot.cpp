#include "obs/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "redis/blocking_client.hpp"
#include "redis/redis_url.hpp"
#include "redis/resp.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace velkor::obs {

namespace {

// Documents are rendered and copied recursively, so an agent's document may not nest deeper
// than this; a deeper one is treated like any other unreadable document.
constexpr std::size_t kMaxDocumentDepth = 128;

// nlohmann's own document builder (the one `json::parse` uses), refusing what the views could not
// render faithfully: nesting beyond the limit and numbers too large for a double.
class DocumentReader : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    explicit DocumentReader(json& out) : Base(out, false) {}

    bool number_float(double value, const std::string& text) {
        return std::isfinite(value) && Base::number_float(value, text);
    }
    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

private:
    bool enter() { return ++depth_ <= kMaxDocumentDepth; }

    std::size_t depth_ = 0;
};

const json* find_member(const json& value, std::string_view member) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto& object = value.get_ref<const json::object_t&>();
    auto it = object.find(member);
    return it == object.end() ? nullptr : &it->second;
}

TrafficCounters read_counters(const json& value) {
    TrafficCounters c;
    c.assign_total = read_u64(value, "assign_total");
    c.batch_total = read_u64(value, "batch_total");
    c.completed_bytes_total = read_u64(value, "completed_bytes_total");
    c.pending_ops = read_i64(value, "pending_ops");
    c.error_total = read_u64(value, "error_total");
    return c;
}

NicReport read_nic(const json& entry) {
    NicReport n;
    n.nic = read_string(entry, "nic", "?");
    n.counters = read_counters(entry);
    n.ewma_bandwidth_bps = read_number(entry, "ewma_bandwidth_bps");
    n.post_bytes_total = read_u64(entry, "post_bytes_total");
    n.post_failures_total = read_u64(entry, "post_failures_total");
    n.cq_errors_total = read_u64(entry, "cq_errors_total");
    return n;
}

ConnectionReport read_connection(const json& entry) {
    ConnectionReport c;
    c.local_nic = read_string(entry, "local_nic", "?");
    c.peer = read_string(entry, "peer", "?");
    c.remote_nic = read_string(entry, "remote_nic", "?");
    c.state = link_state(entry);
    return c;
}

// Entries of an array member read one by one; a member that is no array has none.
template <class Read>
auto read_entries(const json& doc, std::string_view member, Read read) {
    std::vector<decltype(read(doc))> out;
    const json* found = find_member(doc, member);
    if (found != nullptr && found->is_array()) {
        out.reserve(found->size());
        for (const auto& entry : *found) {
            out.push_back(read(entry));
        }
    }
    return out;
}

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
        const std::array<std::string_view, 6> scan{
            "SCAN", cursor, "MATCH", pattern, "COUNT", "200"};
        auto reply = client.exec(scan);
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
    std::vector<std::string_view> mget;
    mget.reserve(keys.size() + 1);
    mget.push_back("MGET");
    mget.insert(mget.end(), keys.begin(), keys.end());
    auto reply = client.exec(mget);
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
        if (auto s = parse_snapshot(std::move((*keys)[i]), std::move(*value), now, args.stale_ms)) {
            snapshots.push_back(std::move(*s));
        }
    }
    sort_snapshots(snapshots);
    return snapshots;
}

const json& member_or_null(const json& value, std::string_view member) {
    static const json kNull;
    const json* found = find_member(value, member);
    return found == nullptr ? kNull : *found;
}

std::uint64_t read_u64(const json& value, std::string_view member) {
    const json* found = find_member(value, member);
    if (found == nullptr) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        return found->get<std::uint64_t>();
    }
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return 0;
}

std::int64_t read_i64(const json& value, std::string_view member) {
    const json* found = find_member(value, member);
    if (found == nullptr) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        auto u = found->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return u <= kMax ? static_cast<std::int64_t>(u) : 0;
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    return 0;
}

double read_number(const json& value, std::string_view member) {
    const json* found = find_member(value, member);
    if (found == nullptr || !found->is_number()) {
        return 0;
    }
    return found->get<double>();
}

std::string read_string(const json& value, std::string_view member, std::string_view fallback) {
    const json* found = find_member(value, member);
    if (found == nullptr || !found->is_string()) {
        return std::string(fallback);
    }
    return found->get<std::string>();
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

std::string link_state(const json& connection) {
    const json* state = find_member(connection, "state");
    if (state != nullptr && state->is_string()) {
        return state->get<std::string>();
    }
    const json* connected = find_member(connection, "connected");
    if (connected != nullptr && connected->is_boolean()) {
        return connected->get<bool>() ? "connected" : "disconnected";
    }
    return "unknown";
}

std::optional<json> parse_document(std::string_view text) {
    json doc;
    DocumentReader reader(doc);
    if (!json::sax_parse(text.begin(), text.end(), &reader)) {
        return std::nullopt;
    }
    return doc;
}

std::optional<ObsSnapshot> parse_snapshot(std::string key,
                                          std::string text,
                                          std::uint64_t now_ms,
                                          std::uint64_t stale_ms) {
    auto doc = parse_document(text);
    if (!doc) {
        return std::nullopt;
    }
    ObsSnapshot s;
    s.key = std::move(key);
    s.peer_id = read_string(*doc, "peer_id", "");
    s.host = read_string(*doc, "host", "");
    s.pid = read_u64(*doc, "pid");
    if (const json* status = find_member(*doc, "status"); status && status->is_string()) {
        s.status = status->get<std::string>();
    }
    s.reported_at_ms = read_u64(*doc, "reported_at_ms");
    s.age_ms = now_ms > s.reported_at_ms ? now_ms - s.reported_at_ms : 0;
    s.stale = s.age_ms > stale_ms;
    s.ewma_bandwidth_bps = read_number(*doc, "ewma_bandwidth_bps");
    s.summary = read_counters(member_or_null(*doc, "summary"));
    s.nics = read_entries(*doc, "nics", read_nic);
    s.connections = read_entries(*doc, "connections", read_connection);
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
