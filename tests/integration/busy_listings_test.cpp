#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using json = nlohmann::json;

// Listings over a scope large enough that each one keeps Redis and the bulk thread busy for a
// while, so that what queues behind them shows.
class BusyListingsTest : public ServiceTest {
protected:
    static constexpr int kAgents = 40000;

    static void seed_agents(const std::string& scope) {
        redis().command(
            {"EVAL",
             "for i = 1, tonumber(ARGV[1]) do "
             "redis.call('HSET', KEYS[1] .. i, 'addr', '10.0.0.1', 'memory_keys', '[]') "
             "end",
             "1",
             scope + ":agent:a",
             std::to_string(kAgents)});
    }

    /// Calls of a Redis command so far, from INFO commandstats.
    static long command_calls(const std::string& name) { return redis().command_calls(name); }

    /// Sends a /query for the scope on a connection of its own and returns it unread.
    static int send_query(const std::string& scope) {
        int fd = connect_loopback(port());
        std::string body = json{{"scope", scope}}.dump();
        std::string request =
            "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        return fd;
    }

    /// Reads the answer to the end and closes the connection.
    static std::string read_all(int fd) {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }
};

TEST_F(BusyListingsTest, ACleanupDoesNotWaitForTheListingsQueuedBeforeIt) {
    auto big = unique_scope();
    seed_agents(big);
    auto s = unique_scope();
    const std::string agent = "gone-" + s;
    ASSERT_EQ(post_json(port(),
                        "/start_peer_agent",
                        json{{"alias", agent}, {"address", "127.0.0.1"}, {"scope", s}}.dump())
                  .status,
              200);

    constexpr int kListings = 6;
    auto keys_before = command_calls("keys");
    std::vector<int> listings;
    for (int i = 0; i < kListings; ++i) {
        listings.push_back(send_query(big));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto cleaned = post_json(port(), "/cleanup", json{{"agent_name", agent}, {"scope", s}}.dump());
    auto keys_at_cleanup = command_calls("keys");
    EXPECT_EQ(cleaned.status, 200) << cleaned.body;
    EXPECT_FALSE(redis().exists(s + ":agent:" + agent));

    // A cleanup sends 4 KEYS of its own. Queued behind the listings it would have waited for
    // every one of their KEYS; on a connection of its own it is done long before the last.
    EXPECT_LT(keys_at_cleanup - keys_before - 4, kListings);
    // Every answer is read as it comes: one read after the other, a slow machine keeps the last
    // listings' answers waiting on a full socket longer than the service gives a client to take
    // them.
    std::vector<std::string> answers(listings.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < listings.size(); ++i) {
        readers.emplace_back([&answers, &listings, i] { answers[i] = read_all(listings[i]); });
    }
    for (auto& r : readers) {
        r.join();
    }
    for (const auto& answer : answers) {
        EXPECT_NE(answer.find("200 OK"), std::string::npos)
            << answer.size() << " bytes: " << answer.substr(0, 300);
    }
}

TEST_F(BusyListingsTest, AListingWhoseClientHungUpIsDroppedBeforeItsKeys) {
    auto big = unique_scope();
    seed_agents(big);
    auto keys_before = command_calls("keys");
    // One listing that is waited for holds the turn while the others come and go.
    int kept = send_query(big);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    constexpr int kAbandoned = 5;
    for (int i = 0; i < kAbandoned; ++i) {
        ::close(send_query(big));
    }
    EXPECT_NE(read_all(kept).find("200 OK"), std::string::npos);
    // The abandoned listings are looked at one after the other once the kept one is done.
    for (int i = 0; i < 100 && service().log_lines("Listing dropped").size() < kAbandoned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(service().log_lines("Listing dropped").size(), static_cast<std::size_t>(kAbandoned));
    EXPECT_EQ(command_calls("keys") - keys_before, 1);
}

}  // namespace
}  // namespace velkor::testing
