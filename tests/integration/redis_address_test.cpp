// The address handed to clients: the functions in-process (they read the environment at each
// call) and the routes of the running binary. Probes only connect UDP sockets, which sends
// nothing; the only host name resolved is localhost.

#include "net/redis_address.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "../common/scoped_env.hpp"
#include "fixture.hpp"
#include "net/outgoing_interface.hpp"

namespace velkor::testing {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// What a remote client gets when nothing better is known: this host's interface address, or
// the loopback address on a host without a route.
std::string fallback_address() {
    return net::get_local_public_ip().value_or("127.0.0.1");
}

std::string for_client(const std::string& url, const std::string& host) {
    asio::io_context ctx;
    auto result =
        asio::co_spawn(ctx, net::resolve_redis_for_client(url, host, nullptr), asio::use_future);
    ctx.run();
    return result.get();
}

TEST(ClientRedisAddress, FollowsTheUrlTheClientAndTheEnvironment) {
    struct Case {
        std::string url;
        std::string host;
        std::optional<std::string> public_address;
        std::string expected;
    };
    const std::string any = fallback_address();
    const Case cases[] = {
        {"", "10.0.0.9", std::nullopt, ""},
        {"redis://10.1.2.3:6379", "10.0.0.9", "10.9.9.9:7000", "redis://10.1.2.3:6379"},
        {"redis://:pw@10.1.2.3:6379", "10.0.0.9", std::nullopt, "redis://:pw@10.1.2.3:6379"},
        // A local URL with credentials: a remote client gets a URL it can reach that still
        // carries them; a client on this host gets the URL itself.
        {"redis://:pw@127.0.0.1:6379", "10.0.0.9", std::nullopt, "redis://:pw@" + any + ":6379"},
        {"redis://u:Se/cr@t@localhost:6380/1",
         "127.0.0.2",
         std::nullopt,
         "redis://u:Se/cr@t@" + any + ":6380/1"},
        {"redis://:pw@127.0.0.1:6379", "127.0.0.1", std::nullopt, "redis://:pw@127.0.0.1:6379"},
        {"redis://127.0.0.1:6379", "127.0.0.1", "10.9.9.9:7000", "redis://127.0.0.1:6379"},
        {"redis://127.0.0.1:6379", "localhost", "10.9.9.9:7000", "redis://127.0.0.1:6379"},
        {"redis://127.0.0.1:6379", "10.0.0.9", "10.9.9.9:7000", "10.9.9.9:7000"},
        {"redis://127.0.0.1:6379", "10.0.0.9", "", ""},
        // 127.0.0.2 counts as remote; the interface towards it is loopback and is discarded.
        {"redis://127.0.0.1:6379", "127.0.0.2", std::nullopt, any + ":6379"},
        {"redis://127.0.0.1:", "127.0.0.2", std::nullopt, any + ":"},
        {"redis://localhost/2", "::1", std::nullopt, any + ":6379/2"},
        {"redis://127.0.0.1:6380", "127.0.0.2:80", std::nullopt, any + ":6380"},
        {"redis://127.0.0.1:6380", "", std::nullopt, any + ":6380"},
        // A local TLS URL keeps its scheme and credentials; only the host changes.
        {"rediss://:pw@127.0.0.1:6380/2",
         "127.0.0.1",
         std::nullopt,
         "rediss://:pw@127.0.0.1:6380/2"},
        {"rediss://u:pw@127.0.0.1:6380/2", "10.0.0.9", "10.9.9.9:7000", "10.9.9.9:7000"},
        {"rediss://u:pw@127.0.0.1:6380/2",
         "127.0.0.2",
         std::nullopt,
         "rediss://u:pw@" + any + ":6380/2"},
        {"rediss://localhost", "127.0.0.2", std::nullopt, "rediss://" + any + ":6379"},
        {"rediss://10.1.2.3:6380", "10.0.0.9", std::nullopt, "rediss://10.1.2.3:6380"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("REDIS_PUBLIC_ADDRESS", c.public_address);
        EXPECT_EQ(for_client(c.url, c.host), c.expected) << c.url << " for " << c.host;
    }
}

TEST(ClientRedisAddress, HostNamesResolveOffTheCallingThreads) {
    // localhost resolves to a loopback address, whose interface is discarded.
    asio::io_context single;
    auto one = asio::co_spawn(single, net::outgoing_address_towards("localhost"), asio::use_future);
    single.run();
    EXPECT_EQ(one.get(), std::nullopt);

    // Many at once on several threads: each resolution keeps its state on a strand.
    asio::thread_pool pool(4);
    std::vector<std::future<std::optional<std::string>>> results;
    for (int i = 0; i < 64; ++i) {
        results.push_back(
            asio::co_spawn(pool, net::outgoing_address_towards("localhost"), asio::use_future));
    }
    for (auto& r : results) {
        EXPECT_EQ(r.get(), std::nullopt);
    }
    pool.join();
}

TEST(PublicRedisUrl, LocalUrlsBecomeTheInterfaceOrTheOperatorsUrl) {
    const auto ip = net::get_local_public_ip();
    auto computed = [&ip](const std::string& url,
                          const std::string& suffix,
                          const std::string& credentials = "") {
        return ip ? "redis://" + credentials + *ip + suffix : url;
    };
    struct Case {
        std::string url;
        std::optional<std::string> configured;
        std::string expected;
    };
    const Case cases[] = {
        {"", "redis://10.9.8.7:6379", ""},
        {"redis://10.1.2.3:6379", "redis://10.9.8.7:6379", "redis://10.1.2.3:6379"},
        {"redis://u:pw@10.1.2.3:6379", std::nullopt, "redis://u:pw@10.1.2.3:6379"},
        {"redis://u:pw@127.0.0.1:6379",
         std::nullopt,
         computed("redis://u:pw@127.0.0.1:6379", ":6379", "u:pw@")},
        {"redis://:pw@localhost/3", "redis://10.9.8.7:6379", "redis://10.9.8.7:6379"},
        {"redis://127.0.0.1:6380/2", "redis://10.9.8.7:6379", "redis://10.9.8.7:6379"},
        {"redis://127.0.0.1:6380/2", std::nullopt, computed("redis://127.0.0.1:6380/2", ":6380/2")},
        {"redis://127.0.0.1:6380/2", "", computed("redis://127.0.0.1:6380/2", ":6380/2")},
        {"redis://127.0.0.1:6380/2",
         "redis://127.0.0.1:1",
         computed("redis://127.0.0.1:6380/2", ":6380/2")},
        {"redis://localhost", "redis://localhost:1", computed("redis://localhost", ":6379")},
        {"rediss://u:pw@127.0.0.1:6380/2",
         std::nullopt,
         ip ? "rediss://u:pw@" + *ip + ":6380/2" : "rediss://u:pw@127.0.0.1:6380/2"},
        {"rediss://u:pw@127.0.0.1:6380/2", "rediss://10.9.8.7:6380", "rediss://10.9.8.7:6380"},
        {"rediss://10.1.2.3:6380", std::nullopt, "rediss://10.1.2.3:6380"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VELKOR_REDIS_URL", c.configured);
        EXPECT_EQ(net::resolve_public_redis_url(c.url), c.expected)
            << c.url << " with " << c.configured.value_or("(unset)");
    }
}

class RedisAddressRouteTest : public ServiceTest {};

TEST_F(RedisAddressRouteTest, AnswersTheAddressForRemoteClients) {
    const auto ip = net::get_local_public_ip();
    const std::string port_text = std::to_string(redis_server().port());
    const std::string url = redis_server().url();

    auto reply = post_json(port(), "/get_redis_address", R"({"ignored":[1]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"status":"ok","redis_address":")" +
                  (ip ? "redis://" + *ip + ":" + port_text : url) + R"("})");

    auto scope = unique_scope();
    auto agent = post_json(
        port(), "/start_peer_agent", json{{"address", "127.0.0.2"}, {"scope", scope}}.dump());
    EXPECT_EQ(agent.status, 200);
    EXPECT_EQ(json::parse(agent.body)["redis_address"], fallback_address() + ":" + port_text);
    auto warned = service().log_lines(
        " WARN http_request{method=POST uri=/start_peer_agent}: velkor::net: Cannot determine "
        "server IP for remote client 127.0.0.2. Please set REDIS_PUBLIC_ADDRESS environment "
        "variable. Falling back to 127.0.0.1 (may not work for remote clients).");
    EXPECT_EQ(warned.size(), ip ? 0u : 1u);

    struct Case {
        std::string content_type;
        std::string body;
        int status;
    };
    const Case refused[] = {
        {"", "{}", 415},
        {"text/plain", "{}", 415},
        {"application/json", "", 400},
        {"application/json", "not json", 400},
        {"application/json", "[]", 422},
    };
    for (const auto& c : refused) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.content_type.empty()) {
            headers.emplace_back("Content-Type", c.content_type);
        }
        auto r = http_request(port(), "POST", "/get_redis_address", c.body, headers);
        EXPECT_EQ(r.status, c.status) << c.content_type << " " << c.body;
    }
}

TEST_F(RedisAddressRouteTest, OperatorAddressAndLogLinesWithoutPasswords) {
    // A service that hands remote agents the operator's address and logs at DEBUG.
    Velkor configured(dir_->path(),
                      redis_server().url(),
                      {},
                      {{"VELKOR_LOG", "debug"}, {"REDIS_PUBLIC_ADDRESS", "10.9.9.9:7000"}});
    ASSERT_TRUE(configured.wait_ready()) << configured.log();
    auto scope = unique_scope();
    const std::string body = json{{"address", "127.0.0.2"}, {"scope", scope}}.dump();
    auto agent = post_json(configured.port(), "/start_peer_agent", body);
    EXPECT_EQ(json::parse(agent.body)["redis_address"], "10.9.9.9:7000") << agent.body;
    EXPECT_EQ(configured
                  .log_lines(" INFO http_request{method=POST uri=/start_peer_agent}: velkor::net: "
                             "Client 127.0.0.2 is remote, using REDIS_PUBLIC_ADDRESS=10.9.9.9:7000")
                  .size(),
              1u)
        << configured.log();
    auto address = post_json(configured.port(), "/get_redis_address", "{}");
    auto resolved = json::parse(address.body)["redis_address"].get<std::string>();
    EXPECT_EQ(configured
                  .log_lines("DEBUG http_request{method=POST uri=/get_redis_address}: "
                             "velkor::handlers::util: Returning Redis URL: " +
                             resolved + " (original: " + redis_server().url() + ")")
                  .size(),
              1u)
        << configured.log();

    // A local URL with a password: remote clients get an address they can reach, with the
    // credentials they need, and the password is never logged.
    const std::string port_text = std::to_string(redis_server().port());
    const std::string secret_url = "redis://default:s3cret@127.0.0.1:" + port_text;
    Velkor with_password(dir_->path(), secret_url, {}, {{"VELKOR_LOG", "debug"}});
    ASSERT_TRUE(with_password.wait_ready()) << with_password.log();
    const auto ip = net::get_local_public_ip();
    const std::string public_url =
        ip ? "redis://default:s3cret@" + *ip + ":" + port_text : secret_url;
    auto plain = post_json(with_password.port(), "/get_redis_address", "{}");
    EXPECT_EQ(plain.body, R"({"status":"ok","redis_address":")" + public_url + R"("})");
    auto remote = post_json(with_password.port(), "/start_peer_agent", body);
    const std::string for_remote = "redis://default:s3cret@" + fallback_address() + ":" + port_text;
    EXPECT_EQ(json::parse(remote.body)["redis_address"], for_remote);
    auto masked = [](std::string url) { return url.replace(url.find("s3cret"), 6, "***"); };
    EXPECT_EQ(with_password
                  .log_lines("Returning Redis URL: " + masked(public_url) +
                             " (original: " + masked(secret_url) + ")")
                  .size(),
              1u)
        << with_password.log();
    EXPECT_EQ(with_password.log_lines("redis_address=" + masked(for_remote)).size(), 1u)
        << with_password.log();
    EXPECT_EQ(with_password.log().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace velkor::testing
