// Heartbeats are the promise of the service: however many listings run, a live agent's heartbeat
// is answered long before its registration could expire.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

TEST(Liveness, HeartbeatsAreAnsweredWhileListingsOf100000AgentsRun) {
    constexpr int kAgents = 100000;
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build lists 100,000 agents about ten times slower: fewer listers keep each
    // listing within the client's time limit while the heartbeats still meet them.
    constexpr int kListers = 2;
#else
    constexpr int kListers = 8;
#endif
    TempDir dir;
    RedisServer redis(dir.path());
    RedisClient seed(redis.port());
    seed.command({"EVAL",
                  "for i = 1, tonumber(ARGV[1]) do "
                  "redis.call('HSET', 'live:agent:a' .. i, 'addr', '10.0.0.1', 'updated_at', '1') "
                  "end return 1",
                  "0",
                  std::to_string(kAgents)});
    seed.command({"HSET", "live:agent:beating", "addr", "127.0.0.1"});
    Velkor service(dir.path(), redis.url());
    ASSERT_TRUE(service.wait_ready()) << service.log();

    std::atomic<bool> done = false;
    std::atomic<int> listings = 0;
    std::vector<std::thread> listers;
    for (int i = 0; i < kListers; ++i) {
        listers.emplace_back([&] {
            while (!done) {
                auto reply = post_json(service.port(), "/query", R"({"scope":"live"})");
                if (reply.status == 200) {
                    ++listings;
                }
            }
        });
    }
    // Heartbeats for as long as the listers take to finish a listing each, within bounds.
    std::vector<std::chrono::steady_clock::duration> waits;
    auto until = std::chrono::steady_clock::now() + 60s;
    while ((listings < kListers || waits.size() < 100) &&
           std::chrono::steady_clock::now() < until) {
        auto sent = std::chrono::steady_clock::now();
        auto reply = post_json(service.port(),
                               "/heartbeat",
                               R"({"entity_type":"agent","entity_id":"beating","scope":"live"})");
        waits.push_back(std::chrono::steady_clock::now() - sent);
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::this_thread::sleep_for(10ms);
    }
    done = true;
    auto ttl = seed.ttl("live:agent:beating");
    for (auto& t : listers) {
        t.join();
    }
    EXPECT_GE(listings.load(), kListers) << "the listings never finished";
    // A registration lives 60 s. Queued behind listings, heartbeats took many seconds; served
    // beside them, they take milliseconds. The bound is loose for slow (sanitizer) builds.
    auto slowest = *std::max_element(waits.begin(), waits.end());
    EXPECT_LT(slowest, 2s) << std::chrono::duration<double>(slowest).count() << " s over "
                           << waits.size() << " heartbeats";
    EXPECT_GT(ttl, 50);
}

}  // namespace
}  // namespace velkor::testing
