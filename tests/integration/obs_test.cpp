/*
 * Runs `velkor obs` against a Redis server and checks its exit code, standard output and standard
 * error. A typical test takes a fresh scope, stores snapshots under `SCOPE:obs:peer:NAME` with
 * put(), and runs a view through obs(), or through run_velkor() directly where the options or the
 * environment matter. Tables and JSON are mostly compared as whole text, so column widths,
 * rounding and member order are pinned too. The server is shared by the suite and scoped snapshots
 * stay in it, so a test cleans up only what lies outside its scope, such as an unscoped key or an
 * ACL user. Exit code 1 means the read failed, 2 a bad command line.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Wall-clock time, not steady_clock, because the console is another process and compares its own
// idea of now with the `reported_at_ms` stored in a snapshot.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The console needs only Redis: no service runs beside it, so every command Redis counts comes
// from the console under test.
class ObsTest : public ServiceTest {
protected:
    // Googletest calls this once, before the first test of the suite. The order matters: the
    // server is given the directory's path, and the client needs the port of a server that exists.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        redis_ = std::make_unique<RedisServer>(dir_->path());
        client_ = std::make_unique<RedisClient>(redis_->port());
    }

    // SET replaces a value of any type and gives the key no expiry, so a snapshot stays until it
    // is deleted. Tests therefore depend on unique scopes to keep out of each other's results.
    static void put(const std::string& key, const std::string& value) {
        redis().command({"SET", key, value});
    }

    /// `velkor obs VIEW --redis-url URL --scope SCOPE EXTRA...` with VELKOR_REDIS_URL unset.
    static RunResult obs(const std::string& view,
                         const std::string& scope,
                         std::vector<std::string> extra = {}) {
        std::vector<std::string> args{
            "obs", view, "--redis-url", redis_server().url(), "--scope", scope};
        // Extra options go last, after the fixed ones, so a test can add `--json` or `--stale-ms`
        // without repeating the URL and scope.
        args.insert(args.end(), extra.begin(), extra.end());
        // The variable takes precedence over `--redis-url`, so a value inherited from the
        // developer's shell would send the console to another server.
        return run_velkor(args, {{"VELKOR_REDIS_URL", std::nullopt}});
    }

    /// Calls of a Redis command so far, from INFO commandstats.
    static long command_calls(const std::string& name) { return redis().command_calls(name); }

    // Lists peer ids from the output of `peers --json` in printed order, so callers check the
    // sorting as well. An object without `peer_id` gives an empty string, and a document that is
    // no object gives its JSON text, quotes included. Output that is not JSON makes parse() throw,
    // which fails the test.
    static std::vector<std::string> peer_ids(const RunResult& r) {
        std::vector<std::string> ids;
        for (const auto& doc : nlohmann::json::parse(r.out)) {
            ids.push_back(doc.is_object() ? doc.value("peer_id", "") : doc.dump());
        }
        return ids;
    }
};

// Covers row order, defaults for absent members, units and the choice of STATE. Ids sort as text,
// so agent-10 stands between agent-1 and agent-9.
TEST_F(ObsTest, PeersTable) {
    auto scope = unique_scope();
    // A stamp ten minutes ahead gives an age of 0ms however slowly the test runs, which keeps the
    // table text fixed. It also shows that a negative age is cut to zero.
    auto future = std::to_string(now_ms() + 600000);
    // 7200000 ms is printed as 120m: minutes are not turned into hours at this age. A delay of a
    // few seconds before the console runs does not change the text.
    auto two_hours_ago = std::to_string(now_ms() - 7200000);
    // No `status` and a recent stamp give `alive`. Bandwidth scales by 1000, so 12345678 becomes
    // 12.3Mbps, while bytes scale by 1024, so 1536 becomes 1.5KB. A negative pending count is
    // printed as it is.
    put(scope + ":obs:peer:n9",
        R"({"peer_id":"agent-9","host":"h1","pid":4242,"reported_at_ms":)" + future +
            R"(,"ewma_bandwidth_bps":12345678,"summary":{"assign_total":2.5,"batch_total":7,)"
            R"("completed_bytes_total":1536,"pending_ops":-3,"error_total":1}})");
    // A reported `stopped` is shown even though the snapshot is two hours old, so it takes
    // precedence over staleness. 1048576 is 1024 * 1024 and prints as 1.0MB.
    put(scope + ":obs:peer:n10",
        R"({"peer_id":"agent-10","host":"h2","pid":7,"status":"stopped","reported_at_ms":)" +
            two_hours_ago +
            R"(,"summary":{"assign_total":123456,"completed_bytes_total":1048576}})");
    // Without host, pid and summary the row has a blank HOST, PID 0 and zero counters, rather than
    // being dropped.
    put(scope + ":obs:peer:n1",
        R"({"peer_id":"agent-1","status":"starting","reported_at_ms":)" + future + "}");

    auto r = obs("peers", scope);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // clang-format off
    EXPECT_EQ(
        r.out,
        "┌──────────┬──────┬──────┬──────┬──────────┬────────┬───────┬──────────┬───────┬─────────┬────────┐\n"
        "│ PEER     ┆ HOST ┆ PID  ┆ AGE  ┆ STATE    ┆ ASSIGN ┆ BATCH ┆       BW ┆ BYTES ┆ PENDING ┆ ERRORS │\n"
        "╞══════════╪══════╪══════╪══════╪══════════╪════════╪═══════╪══════════╪═══════╪═════════╪════════╡\n"
        "│ agent-1  ┆      ┆ 0    ┆ 0ms  ┆ starting ┆      0 ┆     0 ┆     0bps ┆    0B ┆       0 ┆      0 │\n"
        "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-10 ┆ h2   ┆ 7    ┆ 120m ┆ stopped  ┆ 123456 ┆     0 ┆     0bps ┆ 1.0MB ┆       0 ┆      0 │\n"
        "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-9  ┆ h1   ┆ 4242 ┆ 0ms  ┆ alive    ┆      0 ┆     7 ┆ 12.3Mbps ┆ 1.5KB ┆      -3 ┆      1 │\n"
        "└──────────┴──────┴──────┴──────┴──────────┴────────┴───────┴──────────┴───────┴─────────┴────────┘\n");
    // clang-format on
}

// One row per entry of a snapshot's `nics` list, with AGE taken from the snapshot around it.
TEST_F(ObsTest, NicsTable) {
    auto scope = unique_scope();
    auto future = std::to_string(now_ms() + 600000);
    // The byte counts are exact ties at one decimal and pin rounding to the even digit: 1792 /
    // 1024 = 1.75 prints as 1.8KB, but 1280 / 1024 = 1.25 prints as 1.2KB. The entry 7 is no
    // object and still gets a row, with `?` as its name and zeros.
    put(scope + ":obs:peer:a",
        R"({"peer_id":"agent-7","reported_at_ms":)" + future +
            R"(,"nics":[{"nic":"mlx5_0","assign_total":12,"batch_total":3,)"
            R"("ewma_bandwidth_bps":1000,"completed_bytes_total":1792,"pending_ops":-2,)"
            R"("error_total":1,"post_bytes_total":1280,"post_failures_total":4,)"
            R"("cq_errors_total":5},7]})");
    // The unit is chosen before rounding: 999.5 is below 1000, so it stays in bps and then rounds
    // to 1000bps, whereas agent-7's exact 1000 prints as 1.0Kbps.
    put(scope + ":obs:peer:b",
        R"({"peer_id":"agent-8","reported_at_ms":)" + future +
            R"(,"nics":[{"nic":"eth1","ewma_bandwidth_bps":999.5}]})");
    // This peer has no `nics` member, so it adds no row at all; agent-0 is missing from the table
    // below.
    put(scope + ":obs:peer:c", R"({"peer_id":"agent-0","reported_at_ms":)" + future + "}");

    auto r = obs("nics", scope);
    EXPECT_EQ(r.exit_code, 0);
    // clang-format off
    EXPECT_EQ(
        r.out,
        "┌─────────┬────────┬─────┬────────┬───────┬─────────┬───────┬─────────┬────────┬────────────┬───────────┬────────┐\n"
        "│ PEER    ┆ NIC    ┆ AGE ┆ ASSIGN ┆ BATCH ┆      BW ┆ BYTES ┆ PENDING ┆ ERRORS ┆ POST_BYTES ┆ POST_FAIL ┆ CQ_ERR │\n"
        "╞═════════╪════════╪═════╪════════╪═══════╪═════════╪═══════╪═════════╪════════╪════════════╪═══════════╪════════╡\n"
        "│ agent-7 ┆ mlx5_0 ┆ 0ms ┆     12 ┆     3 ┆ 1.0Kbps ┆ 1.8KB ┆      -2 ┆      1 ┆      1.2KB ┆         4 ┆      5 │\n"
        "├╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-7 ┆ ?      ┆ 0ms ┆      0 ┆     0 ┆    0bps ┆    0B ┆       0 ┆      0 ┆         0B ┆         0 ┆      0 │\n"
        "├╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-8 ┆ eth1   ┆ 0ms ┆      0 ┆     0 ┆ 1000bps ┆    0B ┆       0 ┆      0 ┆         0B ┆         0 ┆      0 │\n"
        "└─────────┴────────┴─────┴────────┴───────┴─────────┴───────┴─────────┴────────┴────────────┴───────────┴────────┘\n");
    // clang-format on
}

// Pins how STATE is derived from a connection, and that rows keep the order of the reported list.
TEST_F(ObsTest, LinksTableAndNote) {
    auto scope = unique_scope();
    // A `state` string wins whenever it is present, even when empty: agent-4 shows a blank
    // although `connected` is true. Without it, `connected` true or false gives `connected` or
    // `disconnected`. The text "yes" is no boolean, so that entry is `unknown`, as is the entry
    // that is no object. Absent names print as `?`.
    put(scope + ":obs:peer:a",
        R"({"peer_id":"agent-1","connections":[)"
        R"({"local_nic":"mlx5_0","peer":"agent-2","remote_nic":"mlx5_1","state":"up"},)"
        R"({"local_nic":"mlx5_1","peer":"agent-3","remote_nic":"mlx5_0","connected":false},)"
        R"({"local_nic":"mlx5_1","peer":"agent-5","remote_nic":"mlx5_1","connected":true},)"
        R"({"peer":"agent-4","state":"","connected":true},{"connected":"yes"},"junk"]})");

    auto r = obs("links", scope);
    EXPECT_EQ(r.exit_code, 0);
    // clang-format off
    EXPECT_EQ(
        r.out,
        "┌──────────┬─────────┬──────────┬─────────┬──────────────┬────┬───────┬─────────┬────────┐\n"
        "│ SRC_PEER ┆ SRC_NIC ┆ DST_PEER ┆ DST_NIC ┆ STATE        ┆ BW ┆ BYTES ┆ PENDING ┆ ERRORS │\n"
        "╞══════════╪═════════╪══════════╪═════════╪══════════════╪════╪═══════╪═════════╪════════╡\n"
        "│ agent-1  ┆ mlx5_0  ┆ agent-2  ┆ mlx5_1  ┆ up           ┆  - ┆     - ┆       - ┆      - │\n"
        "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-1  ┆ mlx5_1  ┆ agent-3  ┆ mlx5_0  ┆ disconnected ┆  - ┆     - ┆       - ┆      - │\n"
        "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-1  ┆ mlx5_1  ┆ agent-5  ┆ mlx5_1  ┆ connected    ┆  - ┆     - ┆       - ┆      - │\n"
        "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-1  ┆ ?       ┆ agent-4  ┆ ?       ┆              ┆  - ┆     - ┆       - ┆      - │\n"
        "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-1  ┆ ?       ┆ ?        ┆ ?       ┆ unknown      ┆  - ┆     - ┆       - ┆      - │\n"
        "├╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
        "│ agent-1  ┆ ?       ┆ ?        ┆ ?       ┆ unknown      ┆  - ┆     - ┆       - ┆      - │\n"
        "└──────────┴─────────┴──────────┴─────────┴──────────────┴────┴───────┴─────────┴────────┘\n"
        "\n"
        "Note: per-link traffic counters (BW, BYTES, PENDING, ERRORS) are not yet accounted in v0 "
        "and render as '-'. See `velkor obs nics` for per-NIC traffic.\n");
    // clang-format on
}

// Five snapshots are stored but only four are counted by state: one that is `starting` belongs to
// none of the three counts. The totals still include all five.
TEST_F(ObsTest, StatusCountsStatesAndSumsEverySnapshot) {
    auto scope = unique_scope();
    // One second old, so it counts as alive under the default limit. A past stamp is used here,
    // where the tables use a future one, so the ordinary age calculation is exercised.
    auto fresh = std::to_string(now_ms() - 1000);
    auto two_hours_ago = std::to_string(now_ms() - 7200000);
    // Brace inside the literal: "{" + a temporary string trips GCC 12's false -Wrestrict at -O3.
    auto at = [&](const std::string& stamp) { return R"({"reported_at_ms":)" + stamp; };
    put(scope + ":obs:peer:alive",
        at(fresh) + R"(,"ewma_bandwidth_bps":1500.5,"summary":{"assign_total":10,"batch_total":1,)"
                    R"("completed_bytes_total":1024,"pending_ops":5,"error_total":1}})");
    // Only the lower-case word counts as stopped: with `Stopped` this fresh snapshot is counted as
    // alive, the second of the two.
    put(scope + ":obs:peer:capital",
        at(fresh) + R"(,"status":"Stopped","ewma_bandwidth_bps":500,)" +
            R"("summary":{"assign_total":5,"completed_bytes_total":512,"pending_ops":-8}})");
    // `running` does not keep a snapshot alive; with a two-hour-old stamp it counts as stale.
    put(scope + ":obs:peer:stale",
        at(two_hours_ago) + R"(,"status":"running","ewma_bandwidth_bps":0.25,)" +
            R"("summary":{"assign_total":1,"batch_total":2,"completed_bytes_total":512,)"
            R"("error_total":2}})");
    put(scope + ":obs:peer:stopped",
        at(fresh) + R"(,"status":"stopped","summary":{"error_total":3}})");
    put(scope + ":obs:peer:starting",
        at(fresh) +
            R"(,"status":"starting","ewma_bandwidth_bps":1000,"summary":{"assign_total":100}})");

    // Assign is 10 + 5 + 1 + 100 = 116, with the stopped peer adding nothing as it reports none.
    // Bytes are 1024 + 512 + 512 = 2048, shown as 2.0KB, pending is 5 - 8 = -3, and errors are 1 +
    // 2 + 3 = 6.
    auto text = obs("status", scope);
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.out,
              "Redis: " + redis_server().url() + "  Scope: " + scope +
                  "\n"
                  "Peers: 2 alive, 1 stale, 1 stopped\n"
                  "Total: assign=116 batch=3 bytes=2.0KB pending=-3 errors=6\n"
                  "Estimated BW: 3.0Kbps (EWMA)\n");

    // The JSON form gives raw numbers: 2048 bytes, and 1500.5 + 500 + 0.25 + 1000 = 3000.75 bps
    // where the text rounds to 3.0Kbps. It carries no batch total, and members are sorted by name.
    auto json = obs("status", scope, {"--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.out,
              "{\n"
              "  \"alive\": 2,\n"
              "  \"assign_total\": 116,\n"
              "  \"completed_bytes_total\": 2048,\n"
              "  \"error_total\": 6,\n"
              "  \"ewma_bandwidth_bps\": 3000.75,\n"
              "  \"pending_ops\": -3,\n"
              "  \"stale\": 1,\n"
              "  \"stopped\": 1\n"
              "}\n");

    // A limit of ten million ms (not the octal reading of the same digits, about two million)
    // makes the two-hour-old snapshot alive again.
    auto wide = obs("status", scope, {"--stale-ms", "010000000"});
    // The age of 7200000 ms lies between the octal value 2097152 and the decimal 10000000, so only
    // the decimal reading moves the stale peer to alive. The stopped one stays stopped under any
    // limit.
    EXPECT_NE(wide.out.find("Peers: 3 alive, 0 stale, 1 stopped\n"), std::string::npos) << wide.out;
}

// The `peers` view prints stored documents with members sorted but otherwise unchanged, while
// `nics` and `links` flatten the lists and tag each object with its peer and age.
TEST_F(ObsTest, JsonViewsSortMembersAndTagEntries) {
    auto scope = unique_scope();
    auto future = std::to_string(now_ms() + 600000);
    // The entries carry their own `peer_id`, `age_ms` and `src_peer` so that the tagged views can
    // be seen to replace them. The numbers check that integers stay integers and that floating
    // values keep a decimal point: 1500.0 is not shortened and 2e3 becomes 2000.0.
    put(scope + ":obs:peer:p1",
        R"({"peer_id":"p1","reported_at_ms":)" + future +
            R"(,"zeta":{"y":true,"x":[1500.0,0.1,12,-3,2e3]},"alpha":"é\n\"q\"","e":{},"f":[],)"
            R"("nics":[{"nic":"n0","peer_id":"spoof","age_ms":"x"},7],)"
            R"("connections":[{"peer":"p2","src_peer":"old"},"junk"]})");
    // A valid JSON document that is not an object is still listed by `peers`, but has no lists to
    // offer, so the other two views show nothing of it.
    put(scope + ":obs:peer:odd", "[1,2]");

    auto peers = obs("peers", scope, {"--json"});
    EXPECT_EQ(peers.exit_code, 0);
    EXPECT_EQ(peers.out,
              "[\n"
              "  [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  {\n"
              "    \"alpha\": \"é\\n\\\"q\\\"\",\n"
              "    \"connections\": [\n"
              "      {\n"
              "        \"peer\": \"p2\",\n"
              "        \"src_peer\": \"old\"\n"
              "      },\n"
              "      \"junk\"\n"
              "    ],\n"
              "    \"e\": {},\n"
              "    \"f\": [],\n"
              "    \"nics\": [\n"
              "      {\n"
              "        \"age_ms\": \"x\",\n"
              "        \"nic\": \"n0\",\n"
              "        \"peer_id\": \"spoof\"\n"
              "      },\n"
              "      7\n"
              "    ],\n"
              "    \"peer_id\": \"p1\",\n"
              "    \"reported_at_ms\": " +
                  future +
                  ",\n"
                  "    \"zeta\": {\n"
                  "      \"x\": [\n"
                  "        1500.0,\n"
                  "        0.1,\n"
                  "        12,\n"
                  "        -3,\n"
                  "        2000.0\n"
                  "      ],\n"
                  "      \"y\": true\n"
                  "    }\n"
                  "  }\n"
                  "]\n");

    // The snapshot's own id and computed age overwrite the entry's "spoof" and "x". The bare 7 has
    // no members to set and passes through as it is.
    auto nics = obs("nics", scope, {"--json"});
    EXPECT_EQ(nics.out,
              "[\n"
              "  {\n"
              "    \"age_ms\": 0,\n"
              "    \"nic\": \"n0\",\n"
              "    \"peer_id\": \"p1\"\n"
              "  },\n"
              "  7\n"
              "]\n");

    // The same tagging under another name: `src_peer` becomes p1 in place of "old", since `peer`
    // already names the far end of the link.
    auto links = obs("links", scope, {"--json"});
    EXPECT_EQ(links.out,
              "[\n"
              "  {\n"
              "    \"age_ms\": 0,\n"
              "    \"peer\": \"p2\",\n"
              "    \"src_peer\": \"p1\"\n"
              "  },\n"
              "  \"junk\"\n"
              "]\n");
}

// Having no snapshot is a success, with exit code 0 and a message in text form or an empty array
// in JSON, so scripts can always parse the latter.
TEST_F(ObsTest, EmptyResults) {
    auto scope = unique_scope();
    for (std::string view : {"peers", "nics", "links"}) {
        auto text = obs(view, scope);
        EXPECT_EQ(text.exit_code, 0);
        EXPECT_EQ(text.out, "(no obs snapshots found)\n") << view;
        EXPECT_EQ(obs(view, scope, {"--json"}).out, "[]\n") << view;
    }
    EXPECT_EQ(obs("status", scope).out,
              "Redis: " + redis_server().url() + "  Scope: " + scope +
                  "\n"
                  "Peers: 0 alive, 0 stale, 0 stopped\n"
                  "Total: assign=0 batch=0 bytes=0B pending=0 errors=0\n"
                  "Estimated BW: 0bps (EWMA)\n");
    auto json = obs("status", scope, {"--json"}).out;
    // The bandwidth sum stays a floating value when nothing is added to it, hence 0.0 beside the
    // integer 0 of the counters.
    EXPECT_NE(json.find("\"ewma_bandwidth_bps\": 0.0,\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"alive\": 0,\n"), std::string::npos) << json;

    // Snapshots that report no NIC and no connection.
    put(scope + ":obs:peer:a", R"({"peer_id":"a","nics":[],"connections":[]})");
    // With a snapshot present, `links` can tell that a peer reported but has no connections, while
    // `nics` gives the same message as for no snapshot.
    EXPECT_EQ(obs("nics", scope).out, "(no obs snapshots found)\n");
    EXPECT_EQ(obs("links", scope).out, "(no connections reported)\n");
    EXPECT_EQ(obs("nics", scope, {"--json"}).out, "[]\n");
}

// A snapshot that cannot be read is left out with a notice and exit code 0, whereas invalid UTF-8
// ends the run with exit code 1.
TEST_F(ObsTest, UnreadableSnapshotsAreSkipped) {
    auto scope = unique_scope();
    put(scope + ":obs:peer:bad", "{not json");
    redis().command({"HSET", scope + ":obs:peer:hash", "peer_id", "h"});
    put(scope + ":obs:peer:odd", "\"just text\"");
    // Two keys with one `peer_id` remain two entries; nothing is merged by id.
    put(scope + ":obs:peer:d1", R"({"peer_id":"dup","pid":1})");
    put(scope + ":obs:peer:d2", R"({"peer_id":"dup","pid":2})");

    auto r = obs("peers", scope, {"--json"});
    EXPECT_EQ(r.exit_code, 0);
    // The text document comes first although its key `odd` sorts after `d1` and `d2`, so the order
    // does not come from the keys.
    EXPECT_EQ(peer_ids(r), (std::vector<std::string>{"\"just text\"", "dup", "dup"}));
    auto status = obs("status", scope);
    // None of the three readable documents has a `reported_at_ms`, and a missing stamp counts as
    // stale.
    EXPECT_NE(status.out.find("Peers: 0 alive, 3 stale, 0 stopped\n"), std::string::npos);

    // One line on standard error names what was left out and why, in every view.
    const std::string prefix = scope + ":obs:peer:";
    for (const auto& run : {r, status}) {
        EXPECT_EQ(run.err.rfind("obs: skipped 2 unreadable snapshots: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(prefix + "bad (not JSON)"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(prefix + "hash (a hash, not a string)"), std::string::npos)
            << run.err;
        // The first newline is also the last character, which proves there is exactly one line. It
        // goes to standard error, so the JSON on standard output still parses.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    // Beyond the first few, only the count grows.
    redis().command({"RPUSH", prefix + "list", "x"});
    redis().command({"ZADD", prefix + "zset", "1", "x"});
    auto many = obs("links", scope);
    EXPECT_EQ(many.exit_code, 0);
    EXPECT_EQ(many.err.rfind("obs: skipped 4 unreadable snapshots: ", 0), 0u) << many.err;
    EXPECT_NE(many.err.find(", ...\n"), std::string::npos) << many.err;
    // Each named key carries its reason in parentheses, so counting `(` counts the names: three
    // are given for four skipped keys, and `, ...` stands for the rest.
    EXPECT_EQ(std::count(many.err.begin(), many.err.end(), '('), 3) << many.err;

    // Text that is not UTF-8 fails the whole read, before anything is printed.
    put(scope + ":obs:peer:bytes", "{\"peer_id\":\"\xff\"}");
    auto failed = obs("peers", scope);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("Error: cannot read obs snapshots from " + redis_server().url(), 0),
              0u)
        << failed.err;
    EXPECT_NE(failed.err.find("is not valid UTF-8"), std::string::npos) << failed.err;
}

// Each key below differs from the wanted one in a single way, so a loose match would show up as an
// extra id.
TEST_F(ObsTest, ScopesAreIsolated) {
    auto scope = unique_scope();
    auto unscoped_key = "obs:peer:" + scope + "-unscoped";
    put(scope + ":obs:peer:a", R"({"peer_id":"in-scope"})");
    put(scope + "x:obs:peer:a", R"({"peer_id":"longer-scope"})");
    // Here the asterisk is part of the scope's name. Passed to Redis as a pattern without
    // escaping, it would also match the plain scope and the one ending in `x`.
    put(scope + "*:obs:peer:a", R"({"peer_id":"glob-scope"})");
    put(scope + ":obs:peerX", R"({"peer_id":"not-a-snapshot"})");
    put(unscoped_key, R"({"peer_id":"unscoped"})");

    EXPECT_EQ(peer_ids(obs("peers", scope, {"--json"})), (std::vector<std::string>{"in-scope"}));
    EXPECT_EQ(peer_ids(obs("peers", scope + "*", {"--json"})),
              (std::vector<std::string>{"glob-scope"}));
    // An empty scope is no scope: only unscoped keys.
    EXPECT_EQ(peer_ids(obs("peers", "", {"--json"})), (std::vector<std::string>{"unscoped"}));
    // Called directly because obs() always passes `--scope`; this run leaves the option out.
    auto without = run_velkor({"obs", "peers", "--json", "--redis-url", redis_server().url()},
                              {{"VELKOR_REDIS_URL", std::nullopt}});
    EXPECT_EQ(peer_ids(without), (std::vector<std::string>{"unscoped"}));

    // The status header tells an empty scope from none.
    auto empty = obs("status", "").out;
    EXPECT_EQ(empty.substr(0, empty.find('\n')), "Redis: " + redis_server().url() + "  Scope: ");
    auto none = run_velkor({"obs", "status", "--redis-url", redis_server().url()},
                           {{"VELKOR_REDIS_URL", std::nullopt}})
                    .out;
    EXPECT_EQ(none.substr(0, none.find('\n')),
              "Redis: " + redis_server().url() + "  Scope: (none)");
    // An unscoped key is visible to any run without a scope, so leaving it would add an entry to
    // such listings in later tests on this server.
    redis().command({"DEL", unscoped_key});
}

// The variable decides where the console connects, while the status header prints the URL given as
// the option, with its password masked.
TEST_F(ObsTest, EnvironmentUrlWinsWhileStatusNamesTheOption) {
    auto scope = unique_scope();
    put(scope + ":obs:peer:a", R"({"peer_id":"a","status":"stopped"})");
    // Nothing may listen on this port: finding the stopped peer then proves that the connection
    // went to the address from the environment.
    auto unused = "127.0.0.1:" + std::to_string(free_port());

    auto r =
        run_velkor({"obs", "status", "--scope", scope, "--redis-url", "redis://:secret@" + unused},
                   {{"VELKOR_REDIS_URL", redis_server().url()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Compares only the text before the totals. The stopped peer has no stamp, yet is not stale,
    // because `stopped` is decided first.
    EXPECT_EQ(r.out.substr(0, r.out.find("\nTotal")),
              "Redis: redis://:***@" + unused + "  Scope: " + scope +
                  "\nPeers: 0 alive, 0 stale, 1 stopped");

    // Set but empty still wins, and is no URL.
    auto empty = run_velkor({"obs", "status", "--redis-url", redis_server().url()},
                            {{"VELKOR_REDIS_URL", ""}});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_NE(empty.err.find("invalid Redis URL"), std::string::npos) << empty.err;

    // With the variable unset the option is used, and the closed port gives the full error text:
    // the masked URL followed by the cause.
    auto refused = run_velkor({"obs", "peers", "--redis-url", "redis://:pw@" + unused},
                              {{"VELKOR_REDIS_URL", std::nullopt}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Error: cannot read obs snapshots from redis://:***@" + unused +
                  "\n\nCaused by:\n    Connection refused\n");
}

// The URL's user, password and database number must all take effect: the snapshot exists only in
// database 3.
TEST_F(ObsTest, UrlCredentialsAndDatabase) {
    auto scope = unique_scope();
    auto user = scope + "-user";
    // ACL users belong to the whole server, not to a database or scope, so the name is built from
    // the unique scope and the user is deleted at the end.
    redis().command({"ACL", "SETUSER", user, "on", ">pw", "~*", "+@all"});
    redis().command({"SELECT", "3"});
    put(scope + ":obs:peer:a", R"({"peer_id":"in-db-3"})");
    // SELECT lasts for the connection, which put() and later tests also use, so it has to go back
    // to database 0.
    redis().command({"SELECT", "0"});
    auto host = "127.0.0.1:" + std::to_string(redis_server().port());

    auto ok = run_velkor({"obs",
                          "peers",
                          "--json",
                          "--scope",
                          scope,
                          "--redis-url",
                          "redis://" + user + ":pw@" + host + "/3"},
                         {{"VELKOR_REDIS_URL", std::nullopt}});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(peer_ids(ok), (std::vector<std::string>{"in-db-3"}));

    auto wrong = run_velkor({"obs",
                             "peers",
                             "--scope",
                             scope,
                             "--redis-url",
                             "redis://" + user + ":nope@" + host + "/3"},
                            {{"VELKOR_REDIS_URL", std::nullopt}});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("redis://" + user + ":***@" + host + "/3"), std::string::npos)
        << wrong.err;
    // Redis's own reason is passed on, while the URL in the message has its password masked and
    // the rejected password appears nowhere.
    EXPECT_NE(wrong.err.find("WRONGPASS"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("nope"), std::string::npos) << wrong.err;
    redis().command({"ACL", "DELUSER", user});
}

// Pins the cost of a view: keys are found with SCAN and their values fetched by a single MGET,
// however many there are.
TEST_F(ObsTest, OneMgetForAllKeysNoneWhenNothingMatches) {
    auto scope = unique_scope();
    for (int i = 0; i < 450; ++i) {
        put(scope + ":obs:peer:" + std::to_string(i),
            R"({"peer_id":"p)" + std::to_string(i) + R"("})");
    }
    // Counters are cumulative for the server, so the test compares against values taken just
    // before the run instead of absolute numbers.
    auto scans = command_calls("scan");
    auto mgets = command_calls("mget");
    auto r = obs("peers", scope, {"--json"});
    EXPECT_EQ(peer_ids(r).size(), 450u);
    EXPECT_EQ(command_calls("mget"), mgets + 1);
    // 450 keys at about 200 per call need at least three calls; a lower bound is used since Redis
    // may return fewer keys in a step.
    EXPECT_GE(command_calls("scan"), scans + 3);  // at most about 200 keys per call

    scans = command_calls("scan");
    EXPECT_EQ(obs("peers", unique_scope()).out, "(no obs snapshots found)\n");
    // SCAN still has to walk the keyspace when no key matches, but an MGET without keys is an
    // error in Redis, so none may be sent.
    EXPECT_EQ(command_calls("mget"), mgets + 1);
    EXPECT_GT(command_calls("scan"), scans);
}

TEST_F(ObsTest, ARedisThatNeverAnswersEndsInAnErrorWithinTheTimeLimit) {
    // The kernel completes the connection from the backlog, so connecting succeeds and only the
    // limit on waiting for a reply can end the run.
    ListeningSocket silent;  // accepts into its backlog and never answers
    const auto began = std::chrono::steady_clock::now();
    auto r = run_velkor(
        {"obs", "status", "--redis-url", "redis://127.0.0.1:" + std::to_string(silent.port())},
        {{"VELKOR_REDIS_URL", std::nullopt}},
        std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no reply from Redis within 5 s"), std::string::npos) << r.err;
    // The bound allows ten seconds beyond the reported 5 s for a slow machine, and stays below the
    // 20 s passed to run_velkor().
    EXPECT_LT(took, std::chrono::seconds(15));
}

// Passwords may contain characters that have a meaning in a URL, and then the masking must not
// stop short at the wrong one.
TEST_F(ObsTest, ErrorsNeverShowAPassword) {
    const std::string closed = "127.0.0.1:" + std::to_string(free_port());
    struct Case {
        std::string url;
        std::string secret;
        std::string shown;
    };
    // With `/` or `?` in the password the user part cannot be told apart, so everything before the
    // `@` becomes `***`. With an `@` inside, the last one ends the credentials, and the user name,
    // here empty, stays visible.
    const Case cases[] = {
        {"redis://:Se/cr3t@" + closed, "cr3t", "redis://***@" + closed},
        {"redis://u:Se?cr3t@" + closed + "/1", "cr3t", "redis://***@" + closed + "/1"},
        {"redis://:S@cr3t@" + closed, "cr3t", "redis://:***@" + closed},
        {"redis://user:cr3t@" + closed, "cr3t", "redis://user:***@" + closed},
    };
    for (const auto& c : cases) {
        auto r = run_velkor({"obs", "peers", "--redis-url", c.url},
                            {{"VELKOR_REDIS_URL", std::nullopt}});
        EXPECT_EQ(r.exit_code, 1) << c.url;
        // Looks for the tail of the password after its special character, the piece that a split
        // at that character would leave in the text.
        EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cannot read obs snapshots from " + c.shown), std::string::npos)
            << r.err;
    }
}

TEST_F(ObsTest, CommandLine) {
    auto bare = run_velkor({"obs"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_NE(bare.err.find("Usage: velkor obs"), std::string::npos) << bare.err;

    // The limit is an unsigned 64-bit decimal number: 18446744073709551616 is 2^64, one more than
    // fits. Sign, fraction and hexadecimal form are refused as well, with the exit code of a bad
    // command line.
    for (std::string bad : {"-1", "18446744073709551616", "1.5", "0x10"}) {
        EXPECT_EQ(run_velkor({"obs", "peers", "--stale-ms", bad}).exit_code, 2) << bad;
    }

    // Requested help goes to standard output with exit code 0, while the usage text for a missing
    // view goes to standard error with 2. The description is matched as unwrapped paragraphs, so
    // wrapping it to a terminal width would fail here.
    auto help = run_velkor({"obs", "links", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Per-connection catalog (directed links between peers).\n\nv0 lists "
                            "SRC/DST peer+NIC and STATE derived from each peer's reported "
                            "`connections` list. BW / BYTES / PENDING / ERRORS are not yet "
                            "accounted per connection \u2014 they render as `-` and will land in a "
                            "follow-up PR that adds peer-pair dimensions to the C++ counters."),
              std::string::npos)
        << help.out;
}

}  // namespace
}  // namespace velkor::testing
