// What the service says about Redis when it stops answering, stalls, closes an idle connection,
// or is left behind by a clean stop: an outage is a request Redis did not answer, nothing else,
// and an answer to a write that timed out after it was sent never claims the write failed.

#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

class RedisOutageTest : public ::testing::Test {
protected:
    TempDir dir_;
    RedisServer redis_{dir_.path()};
    RedisClient seed_{redis_.port()};

    // Sends `signal` to this test's own redis-server, as it reports its pid.
    void signal_redis(int signal) {
        if (redis_pid_ == 0) {
            redis_pid_ = seed_.server_pid();
            ASSERT_GT(redis_pid_, 1);
        }
        ::kill(redis_pid_, signal);
    }
    void TearDown() override {
        if (redis_pid_ > 1) {
            ::kill(redis_pid_, SIGCONT);
        }
    }
    pid_t redis_pid_ = 0;

    static int heartbeat(const Velkor& service) {
        return post_json(service.port(), "/heartbeat", R"({"entity_type":"agent","entity_id":"x"})")
            .status;
    }
    // The up gauge's line of a scrape.
    static std::string redis_up(int metrics_port) {
        auto body = http_request(metrics_port, "GET", "/metrics").body;
        auto at = body.find("\nvelkor_redis_up ");
        return at == std::string::npos ? body
                                       : body.substr(at + 1, body.find('\n', at + 1) - at - 1);
    }
};

// Neither the end of a run nor Redis closing a connection that waits for nothing is an outage.
TEST_F(RedisOutageTest, AStopAndAnIdleCloseAreNoOutage) {
    // Redis drops connections idle for a second.
    seed_.command({"CONFIG", "SET", "timeout", "1"});
    auto metrics_port = free_port();
    Velkor service(dir_.path(), redis_.url(), {"--metrics-port", std::to_string(metrics_port)});
    ASSERT_TRUE(service.wait_ready()) << service.log();
    EXPECT_EQ(heartbeat(service), 200);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(redis_up(metrics_port), "velkor_redis_up 1") << service.log();
    EXPECT_EQ(heartbeat(service), 200);

    service.process().kill(SIGTERM);
    EXPECT_EQ(service.process().wait_exit(10s), 0) << service.log();
    EXPECT_TRUE(service.log_lines("Redis unreachable").empty()) << service.log();
    EXPECT_TRUE(service.log_lines("Redis reachable again").empty()) << service.log();
}

// A stall is an outage from the first request left unanswered, not from the time limit.
TEST_F(RedisOutageTest, AnOutageIsTimedFromTheFirstUnansweredRequest) {
    Velkor service(dir_.path(), redis_.url(), {"--redis-timeout", "2"});
    ASSERT_TRUE(service.wait_ready()) << service.log();
    EXPECT_EQ(heartbeat(service), 200);

    signal_redis(SIGSTOP);
    auto stalled = std::chrono::steady_clock::now();
    EXPECT_EQ(heartbeat(service), 500);  // after 2 s
    std::this_thread::sleep_until(stalled + 3s);
    signal_redis(SIGCONT);
    EXPECT_EQ(heartbeat(service), 200) << service.log();

    auto back = service.log_lines("Redis reachable again at");
    ASSERT_EQ(back.size(), 1u) << service.log();
    auto at = back[0].find("after an outage of ");
    ASSERT_NE(at, std::string::npos) << back[0];
    double seconds = std::stod(back[0].substr(at + 19));
    EXPECT_GE(seconds, 2.9) << back[0];
    EXPECT_LT(seconds, 6.0) << back[0];
}

// Writes Redis received but did not answer in time may have been applied, and the answer says
// so (a request that never left keeps its own message: see the client's tests).
TEST_F(RedisOutageTest, AWriteSentBeforeTheTimeLimitMayHaveBeenApplied) {
    Velkor service(dir_.path(), redis_.url(), {"--redis-timeout", "1"});
    ASSERT_TRUE(service.wait_ready()) << service.log();
    EXPECT_EQ(heartbeat(service), 200);

    signal_redis(SIGSTOP);
    const std::string unknown = "Redis did not answer within 1 s; the change may have been applied";
    auto entity = post_json(service.port(),
                            "/register",
                            R"({"entity_type":"engine","entity_id":"e1","kind":"k",)"
                            R"("endpoint":"10.0.0.1:9000","metadata":{}})");
    EXPECT_EQ(entity.status, 500);
    EXPECT_NE(entity.body.find(unknown), std::string::npos) << entity.body;
    auto agent = post_json(service.port(),
                           "/start_peer_agent",
                           R"({"alias":"a1","device":"d","ib_port":1,"link_type":"IB",)"
                           R"("address":"10.0.0.2"})");
    EXPECT_EQ(agent.status, 500);
    EXPECT_NE(agent.body.find(unknown), std::string::npos) << agent.body;
    // Whether they ran is not known here either: the bytes sat in Redis's socket buffer, and
    // the connection's reset may or may not have reached it first.
    signal_redis(SIGCONT);
}

}  // namespace
}  // namespace velkor::testing
