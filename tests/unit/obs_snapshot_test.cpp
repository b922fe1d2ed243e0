/*
 * Checks how a JSON snapshot text becomes an ObsSnapshot, and how snapshots are then judged,
 * ordered and looked up. Most reading tests go through a local helper that uses a fixed clock and
 * fails the test if the text is refused. The rule they share is that malformed JSON is refused as
 * a whole, while a member of the wrong type only falls back to its default. A second group
 * compares the streaming reader with a plain walk over the parsed document. The rest cover age and
 * state words, sort order and key patterns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "obs/snapshot.hpp"
#include "obs/snapshot_reader.hpp"

namespace velkor::obs {
namespace {

// A fixed time in milliseconds, passed in as the current time, so that expected ages are exact.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Reads a text that must be readable. On refusal it records a failure and returns an empty
// snapshot, since the fatal ASSERT macros cannot be used in a function that returns a value. The
// caller therefore carries on with defaults.
ObsSnapshot parse(const std::string& text, std::uint64_t stale_ms = 45000) {
    auto s = parse_snapshot("obs:peer:x", text, kNow, stale_ms);
    if (!s) {
        ADD_FAILURE() << "not read: " << text;
        return {};
    }
    return *s;
}

// What counts is how the number is written, not only its value: 2.0 and 1e3 are whole, but JSON
// parsing makes them doubles, so they read as 0. Nothing is rounded, clamped or converted from a
// string.
TEST(ObsSnapshotReading, UnsignedMembersAcceptOnlyNonNegativeIntegers) {
    struct Case {
        std::string value;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"5", 5},
        {"0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 0},  // beyond 64 bits: a double
        {"-3", 0},
        {"2.5", 0},
        {"2.0", 0},
        {"1e3", 0},
        {"\"5\"", 0},
        {"true", 0},
        {"null", 0},
        {"[5]", 0},
    };
    for (const auto& c : cases) {
        // The same value goes in at the top level and inside the summary, so both places must
        // follow one rule. For 5 the text is {"pid":5,"summary":{"assign_total":5}}.
        auto s = parse(R"({"pid":)" + c.value + R"(,"summary":{"assign_total":)" + c.value + "}}");
        EXPECT_EQ(s.pid, c.expected) << c.value;
        EXPECT_EQ(s.summary.assign_total, c.expected) << c.value;
    }
}

// One text is read both as a signed integer and as a double. 9223372036854775808 is one above the
// signed maximum, so pending_ops becomes 0 instead of wrapping to a negative number, while the
// bandwidth accepts it. 2.5 and 1e3 likewise count only for the bandwidth.
TEST(ObsSnapshotReading, SignedAndFloatingMembers) {
    struct Case {
        std::string value;
        std::int64_t pending;
        double bandwidth;
    };
    const Case cases[] = {
        {"-3", -3, -3},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0},
        {"9223372036854775808", 0, 9223372036854775808.0},
        {"2.5", 0, 2.5},
        {"1e3", 0, 1000},
        {"\"7\"", 0, 0},
        {"false", 0, 0},
    };
    for (const auto& c : cases) {
        auto s = parse(R"({"ewma_bandwidth_bps":)" + c.value + R"(,"summary":{"pending_ops":)" +
                       c.value + "}}");
        EXPECT_EQ(s.summary.pending_ops, c.pending) << c.value;
        EXPECT_EQ(s.ewma_bandwidth_bps, c.bandwidth) << c.value;
    }
}

// Each member falls back by itself without spoiling the rest. A container of the wrong kind, such
// as an object where the nics array belongs, gives an empty list rather than one entry.
TEST(ObsSnapshotReading, MembersOfTheWrongTypeReadAsDefaults) {
    auto s = parse(R"({"peer_id":7,"host":null,"status":1,"summary":[1],"nics":{"nic":"x"},
                       "connections":"none"})");
    EXPECT_EQ(s.peer_id, "");
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.status, std::nullopt);
    EXPECT_EQ(s.summary.assign_total, 0u);
    EXPECT_TRUE(s.nics.empty());
    EXPECT_TRUE(s.connections.empty());

    // A repeated member: the last one counts, as in any JSON object.
    EXPECT_EQ(parse(R"({"peer_id":"a","peer_id":"b"})").peer_id, "b");
    // The last one counts even when its type is wrong: the earlier 5 is reset to 0, not kept.
    EXPECT_EQ(parse(R"({"pid":5,"pid":"x"})").pid, 0u);
}

TEST(ObsSnapshotReading, EntriesThatAreNotObjectsStillCount) {
    auto s = parse(R"({"nics":[{"nic":"mlx5_0","assign_total":3,"pending_ops":-1,
                                "ewma_bandwidth_bps":1.5,"post_bytes_total":9,
                                "post_failures_total":2,"cq_errors_total":1},7,null],
                       "connections":[{"local_nic":"a","peer":"p","remote_nic":"b","state":""},
                                      {"connected":true},{"connected":false},
                                      {"connected":"yes","state":null},"x"]})");
    // The 7 and the null keep their places in the list as default entries. The size is asserted
    // first because the lines below index into the vector.
    ASSERT_EQ(s.nics.size(), 3u);
    EXPECT_EQ(s.nics[0].nic, "mlx5_0");
    EXPECT_EQ(s.nics[0].counters.assign_total, 3u);
    EXPECT_EQ(s.nics[0].counters.pending_ops, -1);
    EXPECT_EQ(s.nics[0].ewma_bandwidth_bps, 1.5);
    EXPECT_EQ(s.nics[0].post_bytes_total, 9u);
    EXPECT_EQ(s.nics[0].post_failures_total, 2u);
    EXPECT_EQ(s.nics[0].cq_errors_total, 1u);
    EXPECT_EQ(s.nics[1].nic, "?");
    EXPECT_EQ(s.nics[2].counters.assign_total, 0u);

    std::vector<std::string> states;
    for (const auto& c : s.connections) {
        states.push_back(c.state);
    }
    // A string state wins, even an empty one. Without it a boolean connected decides, and anything
    // else is unknown: the fourth entry has a string for connected and a null state, the fifth is
    // not an object.
    EXPECT_EQ(states,
              (std::vector<std::string>{"", "connected", "disconnected", "unknown", "unknown"}));
    EXPECT_EQ(s.connections[0].local_nic, "a");
    EXPECT_EQ(s.connections[0].peer, "p");
    EXPECT_EQ(s.connections[0].remote_nic, "b");
    EXPECT_EQ(s.connections[4].local_nic, "?");
    EXPECT_EQ(s.connections[4].peer, "?");
    EXPECT_EQ(s.connections[4].remote_nic, "?");
}

TEST(ObsSnapshotReading, UnreadableDocumentsAreSkippedOthersKeepDefaults) {
    // These fail as JSON, not as snapshots: plain text, a cut-off object, a second value after the
    // first, no value at all, a number too large for a double, and an unpaired surrogate escape.
    for (std::string text :
         {"not json", "{\"a\":", "{} {}", "", "{\"a\":1e400}", "[\"\\udc00\"]"}) {
        EXPECT_FALSE(parse_snapshot("k", text, kNow, 0)) << text;
    }
    // Deep enough to render: read. One level deeper: refused rather than risking the stack.
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_snapshot("k", deep, kNow, 0));
    // The outer pair of brackets raises the nesting from 128 to 129.
    EXPECT_FALSE(parse_snapshot("k", "[" + deep + "]", kNow, 0));

    // Valid JSON with no object at the top is still a snapshot. With no report time the age is
    // counted from 0, so it equals the whole of kNow and is far beyond the 45000 ms limit.
    for (std::string text : {"[1,2]", "5", "\"text\"", "null"}) {
        auto s = parse_snapshot("obs:peer:k", text, kNow, 45000);
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(s->key, "obs:peer:k");
        EXPECT_EQ(s->peer_id, "");
        EXPECT_EQ(s->age_ms, kNow);
        EXPECT_TRUE(s->stale);
        EXPECT_EQ(s->document, text);
    }
}

// The members are read straight from the parser's events; the parsed document, read member by
// member, is the reference they must agree with.
std::uint64_t ref_u64(const json& v, const char* name) {
    if (!v.is_object() || !v.contains(name)) {
        return 0;
    }
    const auto& m = v.at(name);
    // The parser stores a non-negative integer literal that fits 64 bits as unsigned, a negative
    // one as signed and 2.0 as a double. This one check therefore rejects everything the unsigned
    // members must not accept.
    return m.is_number_unsigned() ? m.get<std::uint64_t>() : 0;
}

std::int64_t ref_i64(const json& v, const char* name) {
    if (!v.is_object() || !v.contains(name)) {
        return 0;
    }
    const auto& m = v.at(name);
    // Unsigned values must be handled first, because is_number_integer is true for them too.
    // Without the range check, 9223372036854775808 would be converted to a negative number.
    if (m.is_number_unsigned()) {
        return m.get<std::uint64_t>() <= 9223372036854775807ULL ? m.get<std::int64_t>() : 0;
    }
    return m.is_number_integer() ? m.get<std::int64_t>() : 0;
}

double ref_number(const json& v, const char* name) {
    return v.is_object() && v.contains(name) && v.at(name).is_number() ? v.at(name).get<double>()
                                                                       : 0;
}

// The fallback differs by place: empty for members of the snapshot itself, a question mark for
// those of a list entry.
std::string ref_string(const json& v, const char* name, const char* fallback) {
    return v.is_object() && v.contains(name) && v.at(name).is_string()
               ? v.at(name).get<std::string>()
               : fallback;
}

// The same five counters appear in the summary and in each nics entry. The text passed as where is
// printed on a mismatch to show which input caused it.
void expect_counters(const TrafficCounters& c, const json& v, const std::string& where) {
    EXPECT_EQ(c.assign_total, ref_u64(v, "assign_total")) << where;
    EXPECT_EQ(c.batch_total, ref_u64(v, "batch_total")) << where;
    EXPECT_EQ(c.completed_bytes_total, ref_u64(v, "completed_bytes_total")) << where;
    EXPECT_EQ(c.pending_ops, ref_i64(v, "pending_ops")) << where;
    EXPECT_EQ(c.error_total, ref_u64(v, "error_total")) << where;
}

// Reads one text in both ways and compares the results member by member. Both must first agree on
// whether the text is readable at all; if neither reads it, there is nothing more to compare. A
// failed ASSERT leaves only this function, so the calling test goes on to its next text.
void expect_matches_document(const std::string& text) {
    auto doc = parse_document(text);
    ObsSnapshot s;
    ASSERT_EQ(read_snapshot_members(text, s), doc.has_value()) << text;
    if (!doc) {
        return;
    }
    EXPECT_EQ(s.peer_id, ref_string(*doc, "peer_id", "")) << text;
    EXPECT_EQ(s.host, ref_string(*doc, "host", "")) << text;
    EXPECT_EQ(s.pid, ref_u64(*doc, "pid")) << text;
    EXPECT_EQ(s.reported_at_ms, ref_u64(*doc, "reported_at_ms")) << text;
    EXPECT_EQ(s.ewma_bandwidth_bps, ref_number(*doc, "ewma_bandwidth_bps")) << text;
    // A status that is null or not a string must leave the optional empty.
    bool has_status = doc->is_object() && doc->contains("status") && doc->at("status").is_string();
    EXPECT_EQ(s.status.has_value(), has_status) << text;
    // A missing summary becomes a null value, for which the reference helpers return their
    // defaults, so the counters are still compared, against zeros.
    json summary = doc->is_object() && doc->contains("summary") ? doc->at("summary") : json();
    expect_counters(s.summary, summary, text);

    // Anything but an array stands for an empty list, so the reader must have produced no entries
    // either. The same holds for connections below.
    json nics = doc->is_object() && doc->contains("nics") && doc->at("nics").is_array()
                    ? doc->at("nics")
                    : json::array();
    ASSERT_EQ(s.nics.size(), nics.size()) << text;
    for (std::size_t i = 0; i < nics.size(); ++i) {
        const auto& n = nics[i];
        EXPECT_EQ(s.nics[i].nic, ref_string(n, "nic", "?")) << text;
        expect_counters(s.nics[i].counters, n, text);
        EXPECT_EQ(s.nics[i].ewma_bandwidth_bps, ref_number(n, "ewma_bandwidth_bps")) << text;
        EXPECT_EQ(s.nics[i].post_bytes_total, ref_u64(n, "post_bytes_total")) << text;
        EXPECT_EQ(s.nics[i].post_failures_total, ref_u64(n, "post_failures_total")) << text;
        EXPECT_EQ(s.nics[i].cq_errors_total, ref_u64(n, "cq_errors_total")) << text;
    }

    json conns =
        doc->is_object() && doc->contains("connections") && doc->at("connections").is_array()
            ? doc->at("connections")
            : json::array();
    ASSERT_EQ(s.connections.size(), conns.size()) << text;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        const auto& c = conns[i];
        EXPECT_EQ(s.connections[i].local_nic, ref_string(c, "local_nic", "?")) << text;
        EXPECT_EQ(s.connections[i].peer, ref_string(c, "peer", "?")) << text;
        EXPECT_EQ(s.connections[i].remote_nic, ref_string(c, "remote_nic", "?")) << text;
        // Same precedence as in the reader: a string state, then a boolean connected, then
        // unknown. The value true next to a state that is an object thus gives "connected".
        std::string state = "unknown";
        if (c.is_object() && c.contains("state") && c.at("state").is_string()) {
            state = c.at("state").get<std::string>();
        } else if (c.is_object() && c.contains("connected") && c.at("connected").is_boolean()) {
            state = c.at("connected").get<bool>() ? "connected" : "disconnected";
        }
        EXPECT_EQ(s.connections[i].state, state) << text;
    }
}

TEST(ObsSnapshotReading, StreamedMembersAgreeWithTheParsedDocument) {
    // A streaming reader sees members one at a time, so these texts aim at what it could carry
    // over or mix up: repeated members, equal names at deeper levels, and lists or objects where a
    // plain value belongs. A repeated summary, for instance, replaces the first one: assign_total
    // 1 followed by a summary holding only batch_total 2 must end as 0 and 2, not 1 and 2. The
    // last two texts are malformed or out of range, and both readers must refuse them.
    const char* texts[] = {
        R"({"peer_id":"a","peer_id":5,"host":"h","host":"h2","pid":3,"pid":-1})",
        R"({"status":"stopped","status":null,"reported_at_ms":7,"reported_at_ms":8})",
        R"({"ewma_bandwidth_bps":-3,"summary":{"pending_ops":18446744073709551615}})",
        R"({"summary":{"assign_total":1,"x":{"assign_total":9}},"summary":{"batch_total":2}})",
        R"({"summary":{"assign_total":4},"summary":[{"assign_total":5}]})",
        R"({"nics":[{"nic":"a"}],"nics":[{"nic":"b","nic":{"nic":"c"}},[{"nic":"d"}],"e"]})",
        R"({"nics":[{"nic":"a"}],"nics":{"0":{"nic":"b"}}})",
        R"({"nics":[{"assign_total":1,"assign_total":-1,"pending_ops":-5,"pending_ops":2.0}]})",
        R"({"nics":[{"ewma_bandwidth_bps":1e3,"post_bytes_total":[1],"cq_errors_total":2}]})",
        R"({"connections":[{"state":"up","state":{"state":"x"},"connected":true}]})",
        R"({"connections":[{"connected":false,"connected":null},{"peer":"p","peer":["q"]}]})",
        R"({"connections":[{"connections":[{"peer":"inner"}],"peer":"outer"}]})",
        R"({"connections":[[{"peer":"x"}],{"state":"a","state":"b"},null]})",
        R"({"x":{"peer_id":"inner","nics":[{"nic":"n"}]},"peer_id":"outer"})",
        R"([{"peer_id":"in-array"}])",
        R"({"peer_id":"x","nics":[{"nic":"a"}]} trailing)",
        R"({"nics":[{"ewma_bandwidth_bps":1e999}]})",
    };
    for (const char* text : texts) {
        expect_matches_document(text);
    }
    // The outer object and the nics array add two levels, so 126 brackets give a depth of 128 and
    // 127 give 129. These are the two sides of the nesting limit, now reached inside a list entry.
    std::string deep = R"({"nics":[)" + std::string(126, '[') + std::string(126, ']') + "]}";
    expect_matches_document(deep);
    expect_matches_document(R"({"nics":[)" + std::string(127, '[') + std::string(127, ']') + "]}");
}

// A snapshot is stale only when its age exceeds the limit: 5000 against 5000 is alive, 5001 is
// stale. The words stopped and starting override age in both directions, and they must match
// exactly. Any other status, such as Stopped or running, leaves the choice to the age.
TEST(ObsSnapshotState, AgeAndStateWords) {
    struct Case {
        std::string members;
        std::uint64_t stale_ms;
        std::uint64_t age_ms;
        std::string state;
    };
    // Builds a report time relative to kNow. The sum is made in signed arithmetic so that negative
    // offsets work: -10 gives an age of 10. An offset of 60000 lies in the future, where the age
    // must be 0 and not an unsigned wrap to a huge number.
    const auto at = [](std::int64_t offset) {
        return R"("reported_at_ms":)" + std::to_string(static_cast<std::int64_t>(kNow) + offset);
    };
    const Case cases[] = {
        {at(-10), 5000, 10, "alive"},
        {at(-5000), 5000, 5000, "alive"},
        {at(-5001), 5000, 5001, "stale"},
        {at(60000), 5000, 0, "alive"},  // stamped in the future
        {"", kNow - 1, kNow, "stale"},  // never stamped
        {"", kNow, kNow, "alive"},
        {at(-10) + R"(,"status":"stopped")", 5000, 10, "stopped"},
        {at(-9000) + R"(,"status":"stopped")", 5000, 9000, "stopped"},
        {at(-9000) + R"(,"status":"starting")", 5000, 9000, "starting"},
        {at(-10) + R"(,"status":"Stopped")", 5000, 10, "alive"},
        {at(-9000) + R"(,"status":"Stopped")", 5000, 9000, "stale"},
        {at(-10) + R"(,"status":"running")", 5000, 10, "alive"},
    };
    for (const auto& c : cases) {
        auto s = parse("{" + c.members + "}", c.stale_ms);
        EXPECT_EQ(s.age_ms, c.age_ms) << c.members;
        EXPECT_EQ(state_word(s), c.state) << c.members;
    }
}

// Ids are compared as bytes, not as numbers or by language rules. So agent-10 comes before
// agent-9, because 1 sorts below 9, and the accented letter comes after z, because its first UTF-8
// byte is larger than any ASCII byte. The two agent-10 entries show stability: k3 was added before
// k5 and must stay in front.
TEST(ObsSnapshotOrder, StableByteWiseByPeerId) {
    std::vector<ObsSnapshot> list;
    for (auto [id, key] : std::vector<std::pair<std::string, std::string>>{{"agent-9", "k1"},
                                                                           {"é", "k2"},
                                                                           {"agent-10", "k3"},
                                                                           {"z", "k4"},
                                                                           {"agent-10", "k5"},
                                                                           {"agent-1", "k6"},
                                                                           {"", "k7"}}) {
        ObsSnapshot s;
        s.peer_id = id;
        s.key = key;
        list.push_back(s);
    }
    sort_snapshots(list);
    std::vector<std::string> keys;
    for (const auto& s : list) {
        keys.push_back(s.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"k7", "k6", "k3", "k5", "k1", "k4", "k2"}));
}

// A scope becomes a prefix with a colon; without one there is no prefix. The result is a glob
// pattern, so the characters *, ?, [, ] and the backslash in a scope are escaped and match only
// themselves. Otherwise a scope of t* would also pick up the keys of other scopes starting with t.
// A colon has no special meaning and stays as it is.
TEST(ObsSnapshotKeys, PatternPerScope) {
    EXPECT_EQ(snapshot_pattern(std::nullopt), "obs:peer:*");
    EXPECT_EQ(snapshot_pattern(""), "obs:peer:*");
    EXPECT_EQ(snapshot_pattern("s1"), "s1:obs:peer:*");
    EXPECT_EQ(snapshot_pattern("a:b"), "a:b:obs:peer:*");
    EXPECT_EQ(snapshot_pattern("t*?[x]\\"), "t\\*\\?\\[x\\]\\\\:obs:peer:*");
}

}  // namespace
}  // namespace velkor::obs
