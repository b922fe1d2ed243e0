/*
 * Runs the real server binary and checks what it writes to standard output, standard error and its
 * log. Start-up behaviour is tested with runs that must fail because no Redis answers: the process
 * ends by itself, and its streams and exit code can be compared as a whole. Request logging needs
 * a live service, so those tests start a Redis and a server, send requests, and then search the
 * log. The service may write a line after the client has its reply, so these tests wait or poll
 * before they read.
 */
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so a test that starts servers gets a
// directory of its own.
class LoggingTest : public ::testing::Test {
protected:
    TempDir dir_;
};

// Start-up against a Redis nobody serves: quick, and it logs its first start-up lines.
RunResult failed_start(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    // Port 0 below leaves the choice of the listening port to the system, so a run cannot collide
    // with another server; only the Redis address has to lead nowhere.
    env.emplace_back("VELKOR_REDIS_URL", "redis://127.0.0.1:" + std::to_string(free_port()));
    return run_velkor({"server", "--host", "127.0.0.1", "--port", "0"}, std::move(env));
}

TEST_F(LoggingTest, ColourAndFilterComeFromTheEnvironment) {
    auto plain = failed_start({});
    EXPECT_NE(plain.out.find(" INFO velkor: Loaded embedded Lua scripts\n"), std::string::npos);
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);

    // An empty NO_COLOR keeps the escapes, even with the output going to a file.
    auto colored = failed_start({{"NO_COLOR", ""}});
    // Code 32 is green and 0 resets. The space before INFO sits inside the coloured part, so it
    // belongs to the level field and not to the separator.
    EXPECT_NE(colored.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << colored.out;

    // At warn the INFO start-up lines vanish, but the failure still reaches the caller through the
    // exit code.
    auto quiet = failed_start({{"VELKOR_LOG", "warn"}});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.exit_code, 1);
    // The directive for the target velkor wins over the bare warn for that target, so its INFO
    // lines return.
    auto by_target = failed_start({{"VELKOR_LOG", "warn,velkor=info"}});
    EXPECT_NE(by_target.out.find("Using Redis URL"), std::string::npos);
    // Directives that cannot be read are skipped, each named once in a WARN line.
    auto bad_directives = failed_start({{"VELKOR_LOG", "bogus=level,=,warn"}});
    EXPECT_NE(bad_directives.out.find(
                  " WARN velkor: VELKOR_LOG: skipped the directive \"bogus=level\": not a "
                  "level, \"off\" or target=level\n"),
              std::string::npos)
        << bad_directives.out;
    EXPECT_NE(bad_directives.out.find("skipped the directive \"=\""), std::string::npos);
    // The readable directive in the same value, warn, still applies: the INFO line stays hidden.
    EXPECT_EQ(bad_directives.out.find("Using Redis URL"), std::string::npos);
    // The byte 0xff cannot occur in UTF-8. Here the whole value is disregarded, not just one
    // directive: had warn survived, this INFO line would be missing.
    auto not_text = failed_start({{"VELKOR_LOG", "warn\xff"}});
    EXPECT_NE(not_text.out.find("Using Redis URL"), std::string::npos);
}

TEST_F(LoggingTest, ExactlyOneErrorBlockOnStandardError) {
    auto run = failed_start({});
    EXPECT_EQ(run.exit_code, 1);
    // Position 0 means the block opens the stream, and the second search starts at 1 so that it
    // can only find another block.
    EXPECT_EQ(run.err.find("Error: "), 0u);
    EXPECT_EQ(run.err.find("Error: ", 1), std::string::npos);
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_EQ(run.err.find("Caused by:"), std::string::npos);
}

TEST_F(LoggingTest, DebugShowsIncomingRequestsInsideTheSpan) {
    RedisServer redis(dir_.path());
    Velkor velkor(dir_.path(), redis.url(), {}, {{"VELKOR_LOG", "debug"}});
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    post_json(velkor.port(), "/heartbeat", R"({"entity_type":"agent","entity_id":"x"})");
    // The log is read only once below, so the pause gives the service time to write its lines
    // after replying.
    std::this_thread::sleep_for(50ms);
    auto incoming = velkor.log_lines("Incoming request: POST /heartbeat");
    // A fatal check, because the next line indexes the first element.
    ASSERT_EQ(incoming.size(), 1u) << velkor.log();
    EXPECT_NE(incoming[0].find("DEBUG http_request{method=POST uri=/heartbeat}: velkor: "),
              std::string::npos);
    auto beat = velkor.log_lines("Heartbeat for agent:x");
    ASSERT_EQ(beat.size(), 1u);
    EXPECT_NE(beat[0].find("DEBUG http_request{method=POST uri=/heartbeat}: "
                           "velkor::handlers::util: Heartbeat for agent:x"),
              std::string::npos);
}

TEST_F(LoggingTest, CommandLineUsageAndVersion) {
    auto version = run_velkor({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "velkor 0.1.0\n");
    auto help = run_velkor({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Halvest control plane server"), std::string::npos);
    // 65536 is one more than the largest TCP port, 65535. The other cases are a value that is no
    // number, a command given alone and an unknown option; usage errors exit with 2, unlike the 1
    // of a failed start.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--port", "65536"},
                                                {"start", "--wait", "abc"},
                                                {"obs"},
                                                {"--unknown"}}) {
        auto run = run_velkor(bad);
        EXPECT_EQ(run.exit_code, 2) << bad.back();
        EXPECT_FALSE(run.err.empty());
        EXPECT_EQ(run.out, "");
    }
    // The real binary shows the usage of the command being written below the parser's message.
    auto usage = run_velkor({"start", "--wait", "abc"});
    EXPECT_TRUE(usage.err.ends_with(
        "\nUsage: velkor start [OPTIONS]\nrun with --help for more information.\n"))
        << usage.err;
}

// With VELKOR_LOG=debug, every refused request says why and who sent it; at the default level
// nothing of it is written.
TEST_F(LoggingTest, ARefusedRequestSaysWhyAndFromWhereAtDebug) {
    RedisServer redis(dir_.path());
    Velkor debug(dir_.path(), redis.url(), {}, {{"VELKOR_LOG", "debug"}});
    ASSERT_TRUE(debug.wait_ready()) << debug.log();
    // The order of these four requests matters: the log lines are compared by position with the
    // cases below.
    EXPECT_EQ(post_json(debug.port(), "/heartbeat", "{not json").status, 400);
    EXPECT_EQ(http_request(debug.port(), "POST", "/heartbeat", "{}").status, 415);
    EXPECT_EQ(http_request(debug.port(), "GET", "/heartbeat").status, 405);
    EXPECT_EQ(http_request(debug.port(), "GET", "/no/such/path").status, 404);

    struct Case {
        std::string uri;
        std::string reason;
    };
    const Case cases[] = {
        {"uri=/heartbeat", "with 400: Failed to parse the request body as JSON"},
        {"uri=/heartbeat", "with 415: Expected request with `Content-Type: application/json`"},
        {"uri=/heartbeat", "with 405: method not allowed (allowed: POST)"},
        {"", "with 404: no route for GET /no/such/path"},
    };
    std::vector<std::string> refused;
    // Polls for up to 100 x 20 ms, about 2 s, and stops as soon as there is a line for each case.
    for (int i = 0; i < 100 && refused.size() < std::size(cases); ++i) {
        std::this_thread::sleep_for(20ms);
        refused = debug.log_lines("Refused a request from 127.0.0.1:");
    }
    // Stops the test on a wrong count, which keeps the indexing below within range.
    ASSERT_EQ(refused.size(), std::size(cases)) << debug.log();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(refused[i].find(" DEBUG "), std::string::npos) << refused[i];
        EXPECT_NE(refused[i].find(cases[i].uri), std::string::npos) << refused[i];
        EXPECT_NE(refused[i].find(cases[i].reason), std::string::npos) << refused[i];
    }

    Velkor quiet(dir_.path(), redis.url());
    ASSERT_TRUE(quiet.wait_ready()) << quiet.log();
    EXPECT_EQ(post_json(quiet.port(), "/heartbeat", "{not json").status, 400);
    EXPECT_EQ(http_request(quiet.port(), "GET", "/no/such/path").status, 404);
    // Absence cannot be polled for, so a fixed wait gives an unwanted line the time to appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(quiet.log_lines("Refused a request").empty()) << quiet.log();
}

}  // namespace
}  // namespace velkor::testing
