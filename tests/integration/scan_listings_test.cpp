#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using json = nlohmann::json;

// `prefix` then the number. Appended, not a sum with a literal in front, which GCC 12 warns
// about wrongly.
std::string numbered(std::string prefix, int i) {
    prefix += std::to_string(i);
    return prefix;
}

// Listings over thousands of keys, from a service that matches patterns with one KEYS (the
// suite's) and from one that walks the key space with SCAN.
class ScanListingsTest : public ServiceTest {
protected:
    static void SetUpTestSuite() {
        ServiceTest::SetUpTestSuite();
        scanning_ = std::make_unique<Velkor>(
            dir_->path(), redis_->url(), std::vector<std::string>{"--scan-listings"});
        ASSERT_TRUE(scanning_->wait_ready()) << scanning_->log();
    }
    static void TearDownTestSuite() {
        scanning_.reset();
        ServiceTest::TearDownTestSuite();
    }

    struct Service {
        const char* name;
        int port;
    };
    static std::vector<Service> services() {
        return {{"KEYS", port()}, {"SCAN", scanning_->port()}};
    }

    // `count` agent hashes "<prefix>1".."<prefix>count" in the scope, in one script.
    static void seed_agents(RedisClient& client,
                            const std::string& scope,
                            const std::string& prefix,
                            int count) {
        client.command({"EVAL",
                        "for i = 1, tonumber(ARGV[1]) do "
                        "redis.call('HSET', KEYS[1] .. i, 'addr', '10.0.0.1', 'memory_keys', '[]') "
                        "end",
                        "1",
                        scope + ":agent:" + prefix,
                        std::to_string(count)});
    }

    // Every listed name with the number of times it was listed.
    static std::map<std::string, int> listed_agents(int service_port, const std::string& scope) {
        auto reply = post_json(service_port, "/query", json{{"scope", scope}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
        std::map<std::string, int> names;
        for (const auto& agent : json::parse(reply.body)) {
            ++names[agent.at("name").get<std::string>()];
        }
        return names;
    }

    static std::unique_ptr<Velkor> scanning_;
};

std::unique_ptr<Velkor> ScanListingsTest::scanning_;

TEST_F(ScanListingsTest, AListingHoldsEveryKeyWrittenOnceAndSkipsOtherTypes) {
    constexpr int kAgents = 5000;
    auto scope = unique_scope();
    seed_agents(redis(), scope, "a", kAgents);
    // Under the pattern, but not an agent hash.
    redis().command({"SET", scope + ":agent:plain-string", "x"});
    std::map<std::string, int> expected;
    for (int i = 1; i <= kAgents; ++i) {
        expected[numbered("a", i)] = 1;
    }
    for (const auto& service : services()) {
        EXPECT_EQ(listed_agents(service.port, scope), expected) << service.name;
    }
}

TEST_F(ScanListingsTest, EntityListingsHoldEveryEntityOnce) {
    constexpr int kEntities = 3000;
    auto scope = unique_scope();
    redis().command(
        {"EVAL",
         "for i = 1, tonumber(ARGV[1]) do "
         "redis.call('HSET', KEYS[1] .. i, 'info', cjson.encode({entity_id = 'e' .. i})) end",
         "1",
         scope + ":worker:e",
         std::to_string(kEntities)});
    redis().command({"LPUSH", scope + ":worker:a-list", "x"});
    std::multiset<std::string> expected;
    for (int i = 1; i <= kEntities; ++i) {
        expected.insert(numbered("e", i));
    }
    for (const auto& service : services()) {
        auto reply = post_json(service.port,
                               "/list_entities",
                               json{{"scope", scope}, {"entity_type", "worker"}}.dump());
        ASSERT_EQ(reply.status, 200) << service.name;
        std::multiset<std::string> ids;
        auto answer = json::parse(reply.body);
        for (const auto& doc : answer.at("entities")) {
            ids.insert(doc.at("entity_id").get<std::string>());
        }
        EXPECT_EQ(ids, expected) << service.name;
    }
}

// Keys written and removed while listings run (enough to make Redis grow its table, when SCAN
// may report keys twice) change nothing for the keys present throughout.
TEST_F(ScanListingsTest, KeysPresentThroughoutAreListedOnceWhileOthersComeAndGo) {
    constexpr int kStable = 4000;
    auto scope = unique_scope();
    seed_agents(redis(), scope, "stable-", kStable);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        RedisClient client(redis_server().port());
        for (int round = 0; !stop.load(); ++round) {
            auto prefix = numbered("churn-", round) + "-";
            seed_agents(client, scope, prefix, 2000);
            client.command({"EVAL",
                            "for i = 1, tonumber(ARGV[1]) do redis.call('DEL', KEYS[1] .. i) end",
                            "1",
                            scope + ":agent:" + prefix,
                            "2000"});
        }
    });
    for (int listing = 0; listing < 4; ++listing) {
        for (const auto& service : services()) {
            auto names = listed_agents(service.port, scope);
            for (int i = 1; i <= kStable; ++i) {
                auto it = names.find(numbered("stable-", i));
                ASSERT_TRUE(it != names.end()) << service.name << " lost stable-" << i;
            }
            for (const auto& [name, times] : names) {
                ASSERT_EQ(times, 1)
                    << service.name << " listed " << name << " " << times << " times";
            }
        }
    }
    stop = true;
    churn.join();
}

// A listing larger than one piece of the answer goes out in chunks, and reads as the same JSON.
TEST_F(ScanListingsTest, ALargeListingIsWrittenInChunks) {
    constexpr int kAgents = 6000;
    auto scope = unique_scope();
    seed_agents(redis(), scope, "a", kAgents);
    for (const auto& service : services()) {
        auto reply = post_json(service.port, "/query", json{{"scope", scope}}.dump());
        EXPECT_EQ(reply.status, 200) << service.name;
        EXPECT_EQ(reply.headers["transfer-encoding"], "chunked") << service.name;
        EXPECT_EQ(reply.headers.count("content-length"), 0U) << service.name;
        EXPECT_EQ(json::parse(reply.body).size(), static_cast<std::size_t>(kAgents))
            << service.name;
    }
    // HTTP/1.0 knows no chunks: the same answer whole, with its length.
    std::string body = json{{"scope", scope}}.dump();
    auto raw = raw_exchange(port(),
                            "POST /query HTTP/1.0\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
    auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(raw.substr(0, head_end).find("chunked"), std::string::npos);
    EXPECT_NE(raw.substr(0, head_end).find("Content-Length"), std::string::npos);
    EXPECT_EQ(json::parse(raw.substr(head_end + 4)).size(), static_cast<std::size_t>(kAgents));
}

// A client that hangs up half-way stops the walk: the pages after it are never asked for.
TEST_F(ScanListingsTest, AClientThatHangsUpStopsTheWalk) {
    auto scope = unique_scope();
    seed_agents(redis(), scope, "a", 20000);
    // Keys of another scope make the walk long: some 200 SCAN calls over the key space.
    auto other = unique_scope();
    seed_agents(redis(), other, "b", 200000);
    auto scans = [] {
        auto info = std::get<redis::BulkString>(redis().command({"INFO", "commandstats"}).value);
        auto at = info.bytes.find("cmdstat_scan:calls=");
        return at == std::string::npos ? 0L : std::stol(info.bytes.substr(at + 19));
    };
    const long before = scans();
    int fd = connect_loopback(scanning_->port());
    ASSERT_GE(fd, 0);
    std::string body = json{{"scope", scope}}.dump();
    std::string request =
        "POST /query HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char first[16];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);  // the answer has begun
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after_hang_up = scans() - before;
    EXPECT_LT(after_hang_up, 150) << "the walk went on after the client left";
    redis().command({"EVAL",
                     "for i = 1, tonumber(ARGV[1]) do redis.call('DEL', KEYS[1] .. i) end",
                     "1",
                     other + ":agent:b",
                     "200000"});
}

// A KEYS this large holds Redis for a while: the log says so once, naming the option.
TEST_F(ScanListingsTest, ALargeKeysAnswerIsWarnedAboutOnce) {
    constexpr int kAgents = 100'001;
    auto scope = unique_scope();
    seed_agents(redis(), scope, "a", kAgents);
    for (int listing = 0; listing < 2; ++listing) {
        EXPECT_EQ(listed_agents(port(), scope).size(), static_cast<std::size_t>(kAgents));
    }
    EXPECT_EQ(listed_agents(scanning_->port(), scope).size(), static_cast<std::size_t>(kAgents));
    EXPECT_EQ(service().log_lines("--scan-listings").size(), 1U) << service().log();
    EXPECT_TRUE(scanning_->log_lines("--scan-listings").empty());
    redis().command({"EVAL",
                     "for i = 1, tonumber(ARGV[1]) do redis.call('DEL', KEYS[1] .. i) end",
                     "1",
                     scope + ":agent:a",
                     std::to_string(kAgents)});
}

}  // namespace
}  // namespace velkor::testing
