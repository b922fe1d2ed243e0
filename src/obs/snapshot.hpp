#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/args.hpp"
#include "redis/redis_error.hpp"

namespace velkor::obs {

using json = nlohmann::json;

/// The counters an agent reports for itself (`summary`) and for each NIC.
struct TrafficCounters {
    std::uint64_t assign_total = 0;
    std::uint64_t batch_total = 0;
    std::uint64_t completed_bytes_total = 0;
    std::int64_t pending_ops = 0;
    std::uint64_t error_total = 0;
};

/// One entry of `nics`; an entry that is not an object reads as all defaults.
struct NicReport {
    std::string nic = "?";
    TrafficCounters counters;
    double ewma_bandwidth_bps = 0;
    std::uint64_t post_bytes_total = 0;
    std::uint64_t post_failures_total = 0;
    std::uint64_t cq_errors_total = 0;
};

/// One entry of `connections`, with its link state already worked out.
struct ConnectionReport {
    std::string local_nic = "?";
    std::string peer = "?";
    std::string remote_nic = "?";
    std::string state = "unknown";
};

/// One agent's snapshot as the console reads it. The agent's own members are read leniently: a
/// member that is absent or of another type reads as its default. Everything is read in one pass
/// of the parser: the members the tables need, and for the JSON views the document's canonical
/// text, which is about as long as the stored one and is printed without being parsed again.
struct ObsSnapshot {
    std::string key;
    std::string peer_id;
    std::string host;
    std::uint64_t pid = 0;
    std::optional<std::string> status;
    std::uint64_t reported_at_ms = 0;
    /// Milliseconds between `reported_at_ms` and the moment of reading, never below 0.
    std::uint64_t age_ms = 0;
    /// `age_ms` above the stale limit.
    bool stale = false;
    double ewma_bandwidth_bps = 0;
    TrafficCounters summary;
    std::vector<NicReport> nics;
    std::vector<ConnectionReport> connections;
    /// The whole document as canonical text (see `CanonicalBuilder`), kept by `scan_snapshots`
    /// only for the JSON views.
    std::string document;
};

/// "stopped" or "starting" from the agent's own status (exact words), otherwise "stale" or
/// "alive" by age.
std::string_view state_word(const ObsSnapshot& s);

/// The snapshot stored at `key`, or nothing when `text` is not a readable document. Without
/// `keep_document`, `document` stays empty.
std::optional<ObsSnapshot> parse_snapshot(std::string key,
                                          std::string_view text,
                                          std::uint64_t now_ms,
                                          std::uint64_t stale_ms,
                                          bool keep_document = true);

/// Orders by `peer_id`, byte by byte; equal ids keep their order.
void sort_snapshots(std::vector<ObsSnapshot>& snapshots);

/// The SCAN pattern for the snapshot keys of a scope (an empty scope is no scope). The scope
/// matches only itself, even when it holds glob characters.
std::string snapshot_pattern(const std::optional<std::string>& scope);

/// VELKOR_REDIS_URL when it is set to valid text (even empty), else the option.
std::string effective_redis_url(const app::ObsQueryArgs& args);

/// Keys that hold something other than a readable snapshot: how many, and the first few with
/// the reason.
struct SkippedSnapshots {
    static constexpr std::size_t kShown = 3;
    std::size_t count = 0;
    std::vector<std::pair<std::string, std::string>> first;  // key, why
};

/// Every readable snapshot of the scope, ordered; the others are counted in `skipped`. One
/// connection of the shared Redis client: SCAN, one MGET, and TYPE for keys that hold no string.
/// The documents themselves (`ObsSnapshot::document`) are kept only with `keep_documents`.
redis::RedisResult<std::vector<ObsSnapshot>> scan_snapshots(const app::ObsQueryArgs& args,
                                                            SkippedSnapshots& skipped,
                                                            bool keep_documents);

/// The one line that tells the operator which snapshots were left out, and why.
std::string skipped_line(const SkippedSnapshots& skipped);

}  // namespace velkor::obs
