/*
 * Checks the service from outside, over HTTP, raw sockets and its process output: routing, request
 * logs, connection reuse, refused input, concurrency and start-up. The routing tests work through
 * the port, service and Redis client that ServiceTest supplies, and mark their keys and log lines
 * with a unique scope where others could be mixed in. The start-up tests run their own processes
 * in a temporary directory, so they can stop Redis or set a password on it without touching other
 * tests.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

class RoutingTest : public ServiceTest {};

TEST_F(RoutingTest, RootBannerAndTheRouteTableEdges) {
    auto root = http_request(port(), "GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "Velkor Server Running");
    EXPECT_EQ(root.headers["content-type"], "text/plain; charset=utf-8");

    // A known path with the wrong method is a 405 that names the accepted method in Allow, unlike
    // an unknown path, which is a plain 404.
    auto post_root = http_request(port(), "POST", "/");
    EXPECT_EQ(post_root.status, 405);
    EXPECT_EQ(post_root.headers["allow"], "GET");

    auto get_heartbeat = http_request(port(), "GET", "/heartbeat");
    EXPECT_EQ(get_heartbeat.status, 405);
    EXPECT_EQ(get_heartbeat.headers["allow"], "POST");

    // These are near misses: a trailing slash, a longer name and a doubled slash must not match a
    // route, so paths are compared exactly.
    for (const char* path : {"/nope", "/heartbeat/", "/heartbeatx", "//"}) {
        auto missing = http_request(port(), "GET", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, "") << path;
    }
    // The query string is not part of the path.
    EXPECT_EQ(http_request(port(), "GET", "/?x=1").status, 200);
}

TEST_F(RoutingTest, EveryRoutedRequestLogsApiDoneWithStatusAndLatency) {
    // The scope goes into the query string as a marker, so the log search finds only the lines of
    // these two requests.
    auto scope = unique_scope();
    http_request(port(), "GET", "/?probe=" + scope);
    http_request(port(), "GET", "/heartbeat?probe=" + scope);
    // The client can have its answer before the log line is written, so the log is given a moment
    // to catch up.
    std::this_thread::sleep_for(50ms);
    // The closing brace ends the logged URI, so the match covers the whole of it and not just a
    // prefix.
    auto root_lines = service().log_lines("uri=/?probe=" + scope + "}");
    ASSERT_EQ(root_lines.size(), 1u) << service().log();
    // The whole line is pinned from ^ to $, including six fractional digits, the Z and the two
    // spaces before INFO. Only the marker and the numbers may vary, so a change in the log format
    // fails here.
    std::regex line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO http_request\{method=GET uri=/\?probe=[^ ]+\}: velkor: api done status=200 OK latency_us=\d+$)");
    EXPECT_TRUE(std::regex_match(root_lines[0], line)) << root_lines[0];
    auto denied = service().log_lines("uri=/heartbeat?probe=" + scope + "}");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_NE(denied[0].find("status=405 Method Not Allowed"), std::string::npos);
}

TEST_F(RoutingTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    // HTTP/1.1 keeps a connection open by default. Only the second request asks for a close, so
    // the first answer must leave the connection usable.
    std::string two =
        "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto raw = raw_exchange(port(), two);
    std::size_t count = 0;
    for (auto pos = raw.find("Velkor Server Running"); pos != std::string::npos;
         pos = raw.find("Velkor Server Running", pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
}

TEST_F(RoutingTest, PipelinedRequestsAreAnsweredWithoutWaitingForAnAcknowledgement) {
    // The second answer is small and the first is not yet acknowledged: with Nagle's algorithm
    // on, the kernel holds it until the client's delayed acknowledgement, about 40 ms.
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    // Neither request asks for a close, because the same connection is used for all seven rounds.
    const std::string two = "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<double> ms;
    for (int round = 0; round < 7; ++round) {
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(two.size()));
        std::string got;
        char buf[8192];
        // find and rfind agree while the banner is absent (both npos) or present once. They differ
        // as soon as the second answer has arrived, which ends the loop.
        while (got.find("Velkor Server Running") == got.rfind("Velkor Server Running")) {
            pollfd p{fd, POLLIN, 0};
            // The five second limit turns a missing answer into a failure instead of a hang.
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << got;
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    std::sort(ms.begin(), ms.end());
    // With seven rounds, index 7 / 2 = 3 is the fourth of the sorted times, so up to three slow
    // rounds on a busy machine do no harm. The limit of 20 ms lies well below the 40 ms of a
    // delayed acknowledgement.
    EXPECT_LT(ms[ms.size() / 2], 20.0) << "median of " << ms.size() << " pipelined pairs";
}

TEST_F(RoutingTest, BadInputNeverTakesTheServerDown) {
    // A request line that is not HTTP.
    auto garbage = raw_exchange(port(), "HELLO THERE\r\n\r\n");
    // "HTTP/1.1 400" is exactly 12 characters, so this compares the protocol and status code and
    // leaves the reason phrase out.
    EXPECT_EQ(garbage.substr(0, 12), "HTTP/1.1 400");
    // A body over the limit, declared up front.
    auto huge =
        raw_exchange(port(),
                     "POST /heartbeat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 50000000\r\n\r\n{");
    // Only one byte of the declared 50000000 is sent, so the refusal has to come from the header,
    // without waiting for the rest.
    EXPECT_EQ(huge.substr(0, 12), "HTTP/1.1 413");
    EXPECT_NE(huge.find("Failed to buffer the request body: "), std::string::npos);
    // The same, sent for real in chunks.
    std::string big(3 * 1024 * 1024, ' ');
    // Spaces between brackets are a valid, empty JSON array, so only the size of 3145730 bytes can
    // be the reason for the refusal.
    auto chunked = post_json(port(), "/heartbeat", "[" + big + "]");
    EXPECT_EQ(chunked.status, 413);
    // Deep nesting is refused, not recursed into.
    auto deep =
        post_json(port(), "/heartbeat", std::string(200000, '[') + std::string(200000, ']'));
    // These 400000 bytes must get past the size limit: the answer is 400 from the parser, not 413.
    EXPECT_EQ(deep.status, 400);
    EXPECT_NE(deep.body.find("recursion limit"), std::string::npos);
    // Invalid UTF-8 inside a string.
    auto utf8 =
        post_json(port(), "/heartbeat", "{\"entity_type\":\"\xc3\x28\",\"entity_id\":\"x\"}");
    // The byte c3 opens a two-byte sequence, but 28 is an ordinary "(" and can't continue it.
    EXPECT_EQ(utf8.status, 400);
    // Still serving.
    EXPECT_EQ(http_request(port(), "GET", "/").status, 200);
    EXPECT_TRUE(service().process().running());
}

TEST_F(RoutingTest, MoreSimultaneousRequestsThanPoolConnectionsAllSucceed) {
    auto scope = unique_scope();
    // The agent's key has to exist first: a heartbeat for an unknown agent is also answered 200,
    // but with the status not_found. That is why the body is checked below as well as the code.
    redis().command({"HSET", scope + ":agent:a", "addr", "x"});
    const std::string body =
        R"({"entity_type":"agent","entity_id":"a","scope":")" + scope + R"("})";
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 64; ++i) {
        // std::launch::async gives each request a thread of its own, so they overlap. A deferred
        // launch would run them one after another inside get().
        replies.push_back(
            std::async(std::launch::async, [&] { return post_json(port(), "/heartbeat", body); }));
    }
    for (auto& r : replies) {
        auto reply = r.get();
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find(R"("status":"ok")"), std::string::npos);
    }
}

// Start-up, one process per case.
class StartupTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(StartupTest, RedisDownEndsStartupBeforeListening) {
    // Nothing listens on this port, so the connection attempt fails.
    int dead_port = free_port();
    auto url = "redis://127.0.0.1:" + std::to_string(dead_port);
    auto run = run_velkor({"server", "--host", "127.0.0.1", "--port", std::to_string(free_port())},
                          {{"VELKOR_REDIS_URL", url}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("INFO velkor: Using Redis URL: " + url), std::string::npos);
    EXPECT_NE(run.out.find("Warming up Redis connection..."), std::string::npos);
    // The missing line shows that Redis is tried before the server announces its address.
    EXPECT_EQ(run.out.find("listening on"), std::string::npos);
    // A position of 0 means the error is the very first thing on stderr; the log lines checked
    // above go to stdout.
    EXPECT_EQ(run.err.find("Error: Failed to connect to Redis at " + url +
                           ". Please start Redis or set VELKOR_REDIS_URL / --redis-url to a "
                           "reachable Redis instance. Details: Internal error: Redis pool: "),
              0u)
        << run.err;
}

TEST_F(StartupTest, EnvironmentUrlWinsAndPasswordsNeverShow) {
    RedisServer redis(dir_.path());
    RedisClient client(redis.port());
    // The password is set before the service starts, so its connections have to authenticate.
    client.command({"CONFIG", "SET", "requirepass", "s3cret-pw"});
    auto good = "redis://:s3cret-pw@127.0.0.1:" + std::to_string(redis.port());
    // The flag names another port and another password, so becoming ready shows that the
    // environment's URL was used.
    Velkor velkor(dir_.path(), good, {"--redis-url", "redis://:other-pw@127.0.0.1:1"});
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    auto log = velkor.log();
    EXPECT_NE(log.find("Using Redis URL: redis://:***@127.0.0.1:" + std::to_string(redis.port())),
              std::string::npos);
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);

    // A wrong password fails at connection time, and is not shown either.
    auto bad = "redis://:wrong-pw@127.0.0.1:" + std::to_string(redis.port());
    auto run = run_velkor({"server", "--host", "127.0.0.1", "--port", std::to_string(free_port())},
                          {{"VELKOR_REDIS_URL", bad}});
    EXPECT_EQ(run.exit_code, 1);
    // Both streams are searched, since the URL is logged on stdout and the failure is reported on
    // stderr.
    EXPECT_EQ((run.out + run.err).find("wrong-pw"), std::string::npos);
    EXPECT_NE(run.err.find("Redis pool: "), std::string::npos) << run.err;
}

TEST_F(StartupTest, AddressAndUrlFailures) {
    RedisServer redis(dir_.path());
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env_url;
        // The text stderr must begin with; details may follow it. The flag below tells whether
        // "listening on" is expected on stdout.
        std::string error;
        bool listening;
    };
    // The socket stays open until the test ends, so the port is still taken when the third case
    // tries to bind it.
    ListeningSocket listener;
    int taken = listener.port();
    // A host must be an IP address, so localhost is refused, and ::1 joined to its port without
    // brackets is no valid socket address. The taken port is the one case that gets as far as
    // announcing "listening on", since it fails only at the bind.
    const Case cases[] = {
        {{"--host", "localhost", "--port", "3000"},
         redis.url(),
         "Error: Invalid server address localhost:3000: invalid socket address syntax",
         false},
        {{"--host", "::1", "--port", "3000"},
         redis.url(),
         "Error: Invalid server address ::1:3000: invalid socket address syntax",
         false},
        {{"--host", "127.0.0.1", "--port", std::to_string(taken)},
         redis.url(),
         "Error: Address already in use",
         true},
        {{"--host", "127.0.0.1", "--port", "0"},
         "",
         "Error: Internal error: Failed to create Redis pool: ",
         false},
        {{"--host", "127.0.0.1", "--port", "0"},
         "http://127.0.0.1:1",
         "Error: Internal error: Failed to create Redis pool: ",
         false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = run_velkor(args, {{"VELKOR_REDIS_URL", c.env_url}});
        EXPECT_EQ(run.exit_code, 1) << c.error;
        EXPECT_EQ(run.err.substr(0, c.error.size()), c.error) << run.err;
        // Comparing two booleans checks both ways: the line must be there when expected and absent
        // otherwise.
        EXPECT_EQ(run.out.find("listening on") != std::string::npos, c.listening) << run.out;
    }
}

TEST_F(StartupTest, RedisLostAfterStartupGives500AndRecovers) {
    RedisServer redis(dir_.path());
    Velkor velkor(dir_.path(), redis.url());
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    // This agent is never registered. An unknown agent still gets a 200, so the status code
    // depends only on whether Redis can be reached.
    const std::string body = R"({"entity_type":"agent","entity_id":"a"})";
    EXPECT_EQ(post_json(velkor.port(), "/heartbeat", body).status, 200);

    redis.stop();
    // Repeating the request covers both a connection left in the pool and the attempt to open a
    // new one.
    for (int i = 0; i < 3; ++i) {
        auto down = post_json(velkor.port(), "/heartbeat", body);
        EXPECT_EQ(down.status, 500);
        EXPECT_EQ(down.headers["content-type"], "application/json");
        // The pooled connection fails on use (Redis error), new ones fail to open (pool error).
        EXPECT_TRUE(down.body.starts_with(R"({"message":"Redis pool: )") ||
                    down.body.starts_with(R"({"message":"Redis: )"))
            << down.body;
        // Only the middle of the body, the error detail, may vary; its start and end are fixed.
        EXPECT_TRUE(down.body.ends_with(R"(","status":"error"})")) << down.body;
    }
    // The root route doesn't need Redis, so it must go on answering during the outage.
    EXPECT_EQ(http_request(velkor.port(), "GET", "/").status, 200);

    redis.start();
    // There is no retry here: the first request after Redis returns must succeed, so a dead pooled
    // connection may not be handed to it.
    auto back = post_json(velkor.port(), "/heartbeat", body);
    EXPECT_EQ(back.status, 200) << back.body;
    auto log = velkor.log();
    EXPECT_NE(log.find("ERROR http_request{method=POST uri=/heartbeat}: velkor::error: "),
              std::string::npos);
    EXPECT_NE(log.find("api done status=500 Internal Server Error"), std::string::npos);
    EXPECT_NE(log.find("ERROR http_request{method=POST uri=/heartbeat}: velkor: Request failed: "
                       "StatusCode(500), latency="),
              std::string::npos);
}

}  // namespace
}  // namespace velkor::testing
