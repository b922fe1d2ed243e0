// The service against a replicated Redis behind three Sentinels, all real processes: the master
// is found through the Sentinels, only a server that says it is a master is used, a failover
// (asked for, or the master killed) is followed, and no Sentinel at all is a bounded failure.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "sentinel_fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class SentinelTest : public ::testing::Test {
protected:
    TempDir dir_;
    SentinelCluster cluster_{dir_.path()};
    // The URL's host and port are never used with Sentinels: nothing listens there.
    std::string url_ = "redis://127.0.0.1:" + std::to_string(free_port());

    std::vector<std::string> sentinel_args(const std::string& sentinels) const {
        return {"--redis-sentinels",
                sentinels,
                "--redis-sentinel-master",
                SentinelCluster::kMaster,
                "--redis-timeout",
                "1"};
    }

    static HttpReply start_agent(int port, const std::string& alias) {
        json body = {{"alias", alias}, {"address", "localhost-sentinel"}, {"scope", "ha"}};
        return post_json(port, "/start_peer_agent", body.dump());
    }
    static std::string heartbeat(int port, const std::string& alias) {
        auto reply =
            post_json(port,
                      "/heartbeat",
                      R"({"entity_type":"agent","entity_id":")" + alias + R"(","scope":"ha"})");
        return std::to_string(reply.status) + " " + reply.body;
    }
    static std::string redis_address_of(int master_port) {
        return R"("redis_address":"redis://127.0.0.1:)" + std::to_string(master_port) + "\"";
    }
    // Retries `request` until it answers 200 with an ok status; the time that took, or nothing.
    template <class Request>
    static std::optional<std::chrono::milliseconds> until_ok(Request request,
                                                             std::chrono::milliseconds limit) {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            auto answer = request();
            if (answer.starts_with("200 ") &&
                answer.find(R"("status":"ok")") != std::string::npos) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
};

// The first Sentinel is down: the second names the master, and agents are handed its address.
TEST_F(SentinelTest, TheMasterIsFoundThroughTheSecondSentinel) {
    int master = cluster_.master_port();
    cluster_.sentinel(0).kill();
    Velkor service(dir_.path(), url_, sentinel_args(cluster_.sentinels()));
    ASSERT_TRUE(service.wait_ready()) << service.log();

    auto reply = start_agent(service.port(), "found");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(redis_address_of(master)), std::string::npos) << reply.body;
    RedisClient on_master(master);
    EXPECT_TRUE(on_master.exists("ha:agent:found"));

    // obs finds the master the same way.
    std::vector<std::string> obs{"obs", "status", "--json"};
    auto more = sentinel_args(cluster_.sentinels());
    obs.insert(obs.end(), more.begin(), more.end() - 2);
    auto run = run_velkor(obs, {{"VELKOR_REDIS_URL", url_}});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

    // The Sentinel subscriber does not hold a stop back.
    service.process().kill(SIGTERM);
    EXPECT_EQ(service.process().wait_exit(5s), 0) << service.log();
}

// A failover asked of the Sentinels, then the new master killed: each is followed at once, an
// agent whose key was lost is told not_found and registers again with the master of the moment.
TEST_F(SentinelTest, FailoversAreFollowed) {
    int metrics_port = free_port();
    auto args = sentinel_args(cluster_.sentinels());
    args.insert(args.end(), {"--metrics-port", std::to_string(metrics_port)});
    Velkor service(dir_.path(), url_, args);
    ASSERT_TRUE(service.wait_ready()) << service.log();
    ASSERT_EQ(start_agent(service.port(), "a1").status, 200);

    int first = cluster_.master_port();
    RedisClient(cluster_.sentinel(0).port())
        .command({"SENTINEL", "failover", SentinelCluster::kMaster});
    auto second = cluster_.wait_for_new_master(first, 20s);
    ASSERT_TRUE(second) << "the Sentinels did not fail over";
    auto took = until_ok([&] { return heartbeat(service.port(), "a1"); }, 5s);
    ASSERT_TRUE(took) << service.log();
    EXPECT_EQ(service
                  .log_lines("Redis master for " + std::string(SentinelCluster::kMaster) +
                             " is now 127.0.0.1:" + std::to_string(*second))
                  .size(),
              1u)
        << service.log();
    EXPECT_NE(http_request(metrics_port, "GET", "/metrics")
                  .body.find("\nvelkor_redis_master_switches_total 1\n"),
              std::string::npos);

    // A registration the new master never got: the agent's next heartbeat says so, and its
    // registration is then stored where the master now is.
    RedisClient(*second).command({"DEL", "ha:agent:a1"});
    EXPECT_EQ(
        heartbeat(service.port(), "a1"),
        R"(200 {"status":"not_found","message":"agent a1 not found. Please register first."})");
    auto again = start_agent(service.port(), "a1");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(again.body.find(redis_address_of(*second)), std::string::npos) << again.body;
    EXPECT_TRUE(until_ok([&] { return heartbeat(service.port(), "a1"); }, 1s));

    // The master dies: requests fail until the Sentinels promote the replica, then succeed there.
    cluster_.node(*second).kill();
    auto third = cluster_.wait_for_new_master(*second, 20s, false);
    ASSERT_TRUE(third) << "the Sentinels did not promote the replica";
    EXPECT_TRUE(until_ok(
        [&] {
            auto r = start_agent(service.port(), "a2");
            return std::to_string(r.status) + " " + r.body;
        },
        5s))
        << service.log();
    EXPECT_TRUE(RedisClient(*third).exists("ha:agent:a2"));
}

// A Sentinel that names a replica is not trusted: nothing is sent there, and the start says why.
TEST_F(SentinelTest, AReplicaNamedAsMasterIsNotUsed) {
    int replica = cluster_.replica_port();
    auto rogue = cluster_.rogue_sentinel(replica);
    auto run = run_velkor(
        [&] {
            std::vector<std::string> args{
                "server", "--host", "127.0.0.1", "--port", std::to_string(free_port())};
            auto more = sentinel_args("127.0.0.1:" + std::to_string(rogue->port()));
            args.insert(args.end(), more.begin(), more.end());
            return args;
        }(),
        {{"VELKOR_REDIS_URL", url_}, {"NO_COLOR", "1"}},
        20s);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE((run.out + run.err)
                  .find("127.0.0.1:" + std::to_string(replica) +
                        " named by the Sentinels: the server is not a master"),
              std::string::npos)
        << run.out << run.err;
}

// No Sentinel answers: the start fails within the time limit and names every Sentinel tried.
TEST_F(SentinelTest, NoSentinelReachableIsABoundedFailure) {
    int a = free_port();
    int b = free_port();
    std::vector<std::string> args{
        "server", "--host", "127.0.0.1", "--port", std::to_string(free_port())};
    auto more = sentinel_args("127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b));
    args.insert(args.end(), more.begin(), more.end());
    auto started = std::chrono::steady_clock::now();
    auto run = run_velkor(args, {{"VELKOR_REDIS_URL", url_}, {"NO_COLOR", "1"}}, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(run.exit_code, 0);
    auto said = run.out + run.err;
    EXPECT_NE(
        said.find("no Sentinel named the Redis master '" + std::string(SentinelCluster::kMaster) +
                  "'; tried 127.0.0.1:" + std::to_string(a) + " ("),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("127.0.0.1:" + std::to_string(b)), std::string::npos) << said;
}

// With replica acknowledgements asked for, a change is answered 200 only once the replica has it,
// so it survives the master's death; with too few replicas the answer says the change was made
// but may be lost, and heartbeats never wait behind the replicas.
TEST_F(SentinelTest, AcknowledgedChangesSurviveTheMastersDeath) {
    auto args = sentinel_args(cluster_.sentinels());
    args.insert(args.end(), {"--redis-replica-acks", "1"});
    Velkor service(dir_.path(), url_, args);
    ASSERT_TRUE(service.wait_ready()) << service.log();
    int first = cluster_.master_port();
    int replica = cluster_.replica_port();
    RedisClient on_replica(replica);
    auto reply = start_agent(service.port(), "kept");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(on_replica.exists("ha:agent:kept"));
    auto region = post_json(service.port(),
                            "/register_mr",
                            R"({"agent_name":"kept","mr_name":"m","addr":1,"length":2,"rkey":3,)"
                            R"("scope":"ha"})");
    ASSERT_EQ(region.status, 200) << region.body;
    EXPECT_TRUE(on_replica.exists("ha:mr:kept:m"));

    cluster_.node(first).kill();
    auto second = cluster_.wait_for_new_master(first, 20s, false);
    ASSERT_EQ(second, replica) << "the Sentinels did not promote the replica";
    EXPECT_TRUE(RedisClient(replica).exists("ha:agent:kept"));
    EXPECT_TRUE(RedisClient(replica).exists("ha:mr:kept:m"));

    // No replica is left. The registration waits for one in vain; a heartbeat meanwhile does not.
    ASSERT_TRUE(until_ok([&] { return heartbeat(service.port(), "kept"); }, 5s)) << service.log();
    std::atomic<bool> registered{false};
    HttpReply unconfirmed;
    std::thread registration([&] {
        unconfirmed = start_agent(service.port(), "unconfirmed");
        registered = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heartbeat(service.port(), "kept").substr(0, 4), "200 ");
    EXPECT_FALSE(registered) << "the registration did not wait for a replica";
    registration.join();
    EXPECT_EQ(unconfirmed.status, 503) << unconfirmed.body;
    EXPECT_NE(unconfirmed.body.find("The change was made on the Redis master, but 0 of the 1 "
                                    "replicas asked for acknowledged it in time"),
              std::string::npos)
        << unconfirmed.body;
    EXPECT_TRUE(RedisClient(replica).exists("ha:agent:unconfirmed"));
}

// The same without Sentinels, against the master's own address: one replica is there, two are not.
TEST_F(SentinelTest, ReplicaAcknowledgementsNeedNoSentinels) {
    const std::string master = "redis://127.0.0.1:" + std::to_string(cluster_.master_port());
    for (auto [acks, status] : {std::pair{"1", 200}, std::pair{"2", 503}}) {
        Velkor service(dir_.path(), master, {"--redis-replica-acks", acks, "--redis-timeout", "1"});
        ASSERT_TRUE(service.wait_ready()) << service.log();
        auto topology = post_json(
            service.port(), "/v1/desired_topology/t", R"({"target_peers":["p"],"scope":"ha"})");
        EXPECT_EQ(topology.status, status) << acks << ": " << topology.body;
        auto entity = post_json(service.port(),
                                "/register",
                                R"({"entity_type":"svc","entity_id":"e","kind":"k","scope":"ha"})");
        EXPECT_EQ(entity.status, status) << acks << ": " << entity.body;
    }
    // Changes that wait together share their WAITs: sixteen at once take about one time limit,
    // not one half limit each in turn.
    Velkor service(dir_.path(), master, {"--redis-replica-acks", "2", "--redis-timeout", "1"});
    ASSERT_TRUE(service.wait_ready()) << service.log();
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&, i] {
            if (start_agent(service.port(), "many" + std::to_string(i)).status == 503) {
                ++refused;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(refused, 16);
    EXPECT_TRUE(RedisClient(cluster_.replica_port()).exists("ha:spec:topology:t"));
}

}  // namespace
}  // namespace velkor::testing
