// Each obs view of a small fleet, as text and as JSON, compared with the exact output.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "obs/snapshot.hpp"
#include "obs/views.hpp"

namespace velkor::obs {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

// Three agents in peer order: one alive with two NICs and two connections, one stale with no
// NIC or connection, one stopped whose entries are partly of the wrong type (written as they
// stand in JSON, with defaults in the tables).
const char* const kDocuments[] = {
    R"({"peer_id":"peer-a","host":"10.0.0.1","pid":4242,"status":"running",
        "reported_at_ms":1699999998500,"ewma_bandwidth_bps":1250000000.5,
        "summary":{"assign_total":120,"batch_total":30,"completed_bytes_total":5368709120,
                   "pending_ops":3,"error_total":1},
        "nics":[{"nic":"mlx5_0","ewma_bandwidth_bps":1000000000,"assign_total":100,
                 "batch_total":25,"completed_bytes_total":4294967296,"pending_ops":2,
                 "error_total":1,"post_bytes_total":4294967296,"post_failures_total":0,
                 "cq_errors_total":0},
                {"nic":"mlx5_1","ewma_bandwidth_bps":250000000.5,"assign_total":20,
                 "batch_total":5,"completed_bytes_total":1073741824,"pending_ops":1,
                 "error_total":0,"post_bytes_total":1073741824,"post_failures_total":2,
                 "cq_errors_total":3}],
        "connections":[{"local_nic":"mlx5_0","peer":"peer-b","remote_nic":"mlx5_1",
                        "connected":true},
                       {"local_nic":"mlx5_1","peer":"peer-c","remote_nic":"mlx5_0",
                        "state":"connecting"}]})",
    R"({"peer_id":"peer-b","host":"10.0.0.2","pid":7,"reported_at_ms":1699999900000,
        "summary":{"assign_total":4,"batch_total":1,"completed_bytes_total":512,
                   "pending_ops":-1,"error_total":0}})",
    R"({"peer_id":"peer-c","host":"10.0.0.3","pid":99,"status":"stopped",
        "reported_at_ms":1699999999000,"nics":["odd",{"nic":"eth0"}],
        "connections":[{"peer":"peer-a","connected":false},7]})",
};

std::vector<ObsSnapshot> fleet() {
    std::vector<ObsSnapshot> out;
    for (const char* text : kDocuments) {
        auto s = parse_snapshot("obs:peer:x", text, kNow, 45000);
        if (!s) {
            ADD_FAILURE() << "not read: " << text;
            continue;
        }
        out.push_back(std::move(*s));
    }
    return out;
}

// The fleet's view is compared with tests/unit/golden/obs_<view>.txt or .json; with
// VELKOR_UPDATE_GOLDEN set, the file is written instead, to be read over before committing.
std::string golden(const std::string& name, const std::string& actual) {
    // Found from the test binary's folder, which the build names relative to it.
    const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                      VELKOR_GOLDEN_DIR_FROM_TESTS / name;
    if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << actual;
        return actual;
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fleet against its golden files, and no snapshot at all against the texts given, as text
// and as JSON.
void check_view(app::ObsView view,
                const char* name,
                const char* empty_text,
                const char* empty_json) {
    app::ObsQueryArgs args;
    args.redis_url = "redis://:secret@127.0.0.1:6379/2";
    args.scope = "lab";
    for (bool json : {false, true}) {
        args.json = json;
        const std::string file = std::string("obs_") + name + (json ? ".json" : ".txt");
        const auto actual = render_view(view, fleet(), args);
        EXPECT_EQ(actual, golden(file, actual)) << file;
        EXPECT_EQ(render_view(view, {}, args), json ? empty_json : empty_text)
            << name << (json ? " --json" : "") << " of no snapshot";
    }
}

TEST(ObsViewGolden, Status) {
    check_view(app::ObsView::Status,
               "status",
               "Redis: redis://:***@127.0.0.1:6379/2  Scope: lab\n"
               "Peers: 0 alive, 0 stale, 0 stopped\n"
               "Total: assign=0 batch=0 bytes=0B pending=0 errors=0\n"
               "Estimated BW: 0bps (EWMA)\n",
               R"({
  "alive": 0,
  "assign_total": 0,
  "completed_bytes_total": 0,
  "error_total": 0,
  "ewma_bandwidth_bps": 0.0,
  "pending_ops": 0,
  "stale": 0,
  "stopped": 0
}
)");
}

TEST(ObsViewGolden, Peers) {
    check_view(app::ObsView::Peers, "peers", "(no obs snapshots found)\n", "[]\n");
}

TEST(ObsViewGolden, Nics) {
    check_view(app::ObsView::Nics, "nics", "(no obs snapshots found)\n", "[]\n");
}

TEST(ObsViewGolden, Links) {
    check_view(app::ObsView::Links, "links", "(no obs snapshots found)\n", "[]\n");
}

}  // namespace
}  // namespace velkor::obs
