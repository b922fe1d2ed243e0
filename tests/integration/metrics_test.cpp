/*
 * Scrapes the Prometheus endpoint of a running service and checks that its figures follow what the
 * tests do through the API. The text is parsed into samples, and most counter checks compare a
 * scrape before with one after, since the tests of the suite share one service whose counters keep
 * growing. Gauges that change with a delay are polled within a limit. Two further tests start
 * services of their own, because they need other command lines or have to stop Redis. The
 * listeners are counted from outside, through /proc.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../common/scoped_env.hpp"
#include "fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

// One scrape: each sample's name with its labels (sorted by name) and its value.
struct Sample {
    std::string name;
    // A sorted map, so two label sets compare equal whatever order they were written in.
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Turns the text format into samples, skipping blank lines and the # lines with help and type. It
// expects lines of the form name{a="b"} 3, with no timestamp after the value.
std::vector<Sample> parse_exposition(const std::string& text) {
    std::vector<Sample> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Sample s;
        auto brace = line.find('{');
        // The value follows the last space; searching from the end keeps a space inside a label
        // value from splitting the line too early.
        auto space = line.rfind(' ');
        if (brace != std::string::npos && brace < space) {
            s.name = line.substr(0, brace);
            auto close = line.rfind('}');
            std::string labels = line.substr(brace + 1, close - brace - 1);
            std::size_t pos = 0;
            // With a="b",c="d" the first round finds eq at 1 and end at 4, stores a as b and moves
            // pos to 6, the start of c. After the last label pos lies beyond the end and the loop
            // stops. Label values must not contain an escaped quote, since the first quote ends
            // the value.
            while (pos < labels.size()) {
                auto eq = labels.find("=\"", pos);
                auto end = labels.find('"', eq + 2);
                s.labels[labels.substr(pos, eq - pos)] = labels.substr(eq + 2, end - eq - 2);
                pos = end + 2;  // past the quote and the comma
            }
        } else {
            s.name = line.substr(0, space);
        }
        // std::stod also reads +Inf and NaN, which the format allows, and throws if there is no
        // number.
        s.value = std::stod(line.substr(space + 1));
        out.push_back(std::move(s));
    }
    return out;
}

// A sample's value; 0 when the series does not exist (yet).
double value_of(const std::vector<Sample>& samples,
                const std::string& name,
                const std::map<std::string, std::string>& labels = {}) {
    for (const auto& s : samples) {
        // The label sets must be equal as a whole: asking for the route alone does not find a
        // series that also has a code.
        if (s.name == name && s.labels == labels) {
            return s.value;
        }
    }
    return 0;
}

// Listening TCP sockets that the process holds.
std::size_t listening_sockets(pid_t pid) {
    // Joins two views of the kernel: the descriptors of the process give socket inodes, and the
    // TCP tables tell which inodes are listening. A set, so a socket held through two descriptors
    // is one entry.
    std::set<std::string> inodes;
    auto fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    // If the directory cannot be opened, for instance because the process is gone, the set stays
    // empty and the result is 0.
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            char target[128] = {};
            auto path = fd_dir + "/" + e->d_name;
            // readlink adds no terminator and returns the length, or -1 for entries that are no
            // links, such as . and .., which then become an empty string.
            auto n = ::readlink(path.c_str(), target, sizeof target - 1);
            std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (link.starts_with("socket:[")) {
                // The prefix has 8 characters, and the 9 taken off the length also drop the
                // closing bracket: socket:[123] has 12 characters and leaves 123.
                inodes.insert(link.substr(8, link.size() - 9));
            }
        }
        ::closedir(dir);
    }
    std::size_t count = 0;
    // IPv6 sockets are listed in a table of their own, so reading only the first would miss a
    // listener bound to an IPv6 address.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f[10];
            for (auto& x : f) {
                fields >> x;
            }
            // f[3] is the state (0A: listening), f[9] the inode.
            if (f[3] == "0A" && inodes.count(f[9])) {
                ++count;
            }
        }
    }
    return count;
}

// Starts Redis and the service once for the suite. Absolute counter values therefore depend on
// which tests ran before; a test must use differences, lower bounds, or figures that should be the
// same at any time.
class MetricsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        redis_ = std::make_unique<RedisServer>(dir_->path());
        // Chosen here because the port is passed on the command line and scrape() has to know it
        // too.
        metrics_port_ = free_port();
        service_ = std::make_unique<Velkor>(
            dir_->path(),
            redis_->url(),
            std::vector<std::string>{"--metrics-port", std::to_string(metrics_port_)});
        ASSERT_TRUE(service_->wait_ready()) << service_->log();
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the service uses Redis, and both were given the directory, so
        // it goes last.
        service_.reset();
        redis_.reset();
        dir_.reset();
    }

    // Asks the metrics listener, not the API port, and checks status and content type on each
    // scrape a test makes through it.
    static std::vector<Sample> scrape() {
        auto reply = http_request(metrics_port_, "GET", "/metrics");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
        return parse_exposition(reply.body);
    }
    static int api() { return service_->port(); }

    // Pointers, so that nothing is started during static initialisation; SetUpTestSuite fills
    // them.
    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<RedisServer> redis_;
    static std::unique_ptr<Velkor> service_;
    static int metrics_port_;
};

std::unique_ptr<TempDir> MetricsTest::dir_;
std::unique_ptr<RedisServer> MetricsTest::redis_;
std::unique_ptr<Velkor> MetricsTest::service_;
int MetricsTest::metrics_port_ = 0;

TEST_F(MetricsTest, RequestCountersMoveUnderRoutePatternsAndUnknownPathsShareOneLabel) {
    const std::string requests = "velkor_http_requests_total";
    auto before = scrape();

    for (int i = 0; i < 3; ++i) {
        // Three different query strings must still count under the one route /.
        EXPECT_EQ(http_request(api(), "GET", "/?n=" + std::to_string(i)).status, 200);
    }
    EXPECT_EQ(http_request(api(), "GET", "/heartbeat").status, 405);
    // The status is not asserted, as it is not the subject here; the check below uses whatever
    // code came back as the label.
    auto topology =
        post_json(api(), "/v1/desired_topology/agent-raw-name", R"({"target_peers":[]})");
    // Four paths without a route on the API port: a pattern whose parameter is missing matches
    // nothing, and /metrics exists only on the other listener. Together they must add 4 to the
    // single label unmatched.
    for (const char* path : {"/nope-1", "/nope-2", "/v1/desired_topology/", "/metrics"}) {
        EXPECT_EQ(http_request(api(), "GET", path).status, 404) << path;
    }
    auto after = scrape();

    // A series that first appears in the second scrape counts from 0, because value_of returns 0
    // for a missing one.
    auto delta = [&](const std::map<std::string, std::string>& labels) {
        return value_of(after, requests, labels) - value_of(before, requests, labels);
    };
    EXPECT_EQ(delta({{"route", "/"}, {"code", "200"}}), 3);
    EXPECT_EQ(delta({{"route", "/heartbeat"}, {"code", "405"}}), 1);
    EXPECT_EQ(delta({{"route", "/v1/desired_topology/:agent_id"},
                     {"code", std::to_string(topology.status)}}),
              1);
    EXPECT_EQ(delta({{"route", "unmatched"}, {"code", "404"}}), 4);
    const std::string count = "velkor_http_request_duration_seconds_count";
    EXPECT_EQ(value_of(after, count, {{"route", "/"}}) - value_of(before, count, {{"route", "/"}}),
              3);
    // Histogram buckets are cumulative, so le 10 holds each request that took at most 10 s. This
    // is the total since the service started, hence a lower bound and no difference.
    EXPECT_GE(
        value_of(
            after, "velkor_http_request_duration_seconds_bucket", {{"route", "/"}, {"le", "10"}}),
        3);

    // Only patterns and the one label for unknown paths ever appear.
    std::set<std::string> known = {"unmatched"};
    for (const auto& s : after) {
        if (s.name == requests || s.name.starts_with("velkor_http_request_duration_seconds")) {
            // at() throws if a request series has no route label, which fails the test.
            auto route = s.labels.at("route");
            // Raw paths as labels would let clients create a new series with each request, so
            // neither an unknown path nor an agent's name may show up.
            EXPECT_EQ(route.find("nope"), std::string::npos) << route;
            EXPECT_EQ(route.find("agent-raw-name"), std::string::npos) << route;
            EXPECT_TRUE(route == "unmatched" || route.starts_with("/")) << route;
        }
    }
}

TEST_F(MetricsTest, RegistrationsAndRedisCommandsAreCounted) {
    auto before = scrape();
    auto agent = post_json(api(),
                           "/start_peer_agent",
                           R"({"alias":"m-agent","address":"127.0.0.1","scope":"metrics"})");
    ASSERT_EQ(agent.status, 200) << agent.body;
    ASSERT_EQ(post_json(api(), "/cleanup", R"({"agent_name":"m-agent","scope":"metrics"})").status,
              200);
    auto entity = post_json(api(),
                            "/register",
                            R"({"entity_type":"engine","entity_id":"m1","kind":"gpu",)"
                            R"("endpoint":"10.0.0.1:9000","scope":"metrics"})");
    ASSERT_EQ(entity.status, 200) << entity.body;
    auto removed = post_json(
        api(), "/unregister", R"({"entity_type":"engine","entity_id":"m1","scope":"metrics"})");
    ASSERT_EQ(removed.status, 200) << removed.body;
    // Removing what is gone issues no revision.
    post_json(
        api(), "/unregister", R"({"entity_type":"engine","entity_id":"m1","scope":"metrics"})");
    auto after = scrape();

    auto delta = [&](const std::string& name,
                     const std::map<std::string, std::string>& labels = {}) {
        return value_of(after, name, labels) - value_of(before, name, labels);
    };
    EXPECT_EQ(delta("velkor_agents_registered_total"), 1);
    EXPECT_EQ(delta("velkor_agents_cleaned_up_total"), 1);
    // One revision for registering and one for removing; the second removal adds none.
    EXPECT_EQ(delta("velkor_entity_revisions_total"), 2);
    // Five requests were sent between the scrapes. The number of commands behind each is left
    // open, so 5 is only a floor.
    EXPECT_GE(delta("velkor_redis_commands_total", {{"outcome", "ok"}}), 5);
    // The histogram has to count each command once whatever became of it, so its difference equals
    // the sum over the four outcomes.
    EXPECT_EQ(delta("velkor_redis_command_duration_seconds_count"),
              delta("velkor_redis_commands_total", {{"outcome", "ok"}}) +
                  delta("velkor_redis_commands_total", {{"outcome", "error_reply"}}) +
                  delta("velkor_redis_commands_total", {{"outcome", "failed"}}) +
                  delta("velkor_redis_commands_total", {{"outcome", "timeout"}}));
    // Every request above is over: the client's connections are open and carry nothing.
    EXPECT_GE(value_of(after, "velkor_redis_connections", {{"state", "open"}}), 1);
    EXPECT_EQ(value_of(after, "velkor_redis_connections", {{"state", "connecting"}}), 0);
    EXPECT_EQ(value_of(after, "velkor_redis_connection_waiters"), 0);
    EXPECT_EQ(value_of(after, "velkor_redis_requests_in_flight"), 0);
    // These two are read as totals, not differences: they must be 0 for the service's whole run,
    // earlier tests included.
    EXPECT_EQ(value_of(after, "velkor_redis_timeouts_total"), 0);
    EXPECT_EQ(value_of(after, "velkor_log_lines_dropped_total"), 0);
}

TEST_F(MetricsTest, OpenConnectionsFollowTheApiListener) {
    // The baseline for the comparisons below. Scrapes go to the metrics listener, so the polling
    // itself must not move this gauge.
    auto idle = value_of(scrape(), "velkor_http_open_connections");
    // Each pointer owns a descriptor and closes it in its deleter, so the sockets are also closed
    // when a fatal check leaves the test early.
    std::vector<std::unique_ptr<int, void (*)(int*)>> held;
    for (int i = 0; i < 3; ++i) {
        // A keep-alive request whose connection stays open afterwards.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(api()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Nothing is sent after connecting: an accepted connection alone has to move the gauge.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        held.emplace_back(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
    }
    double open = 0;
    // The service accepts in its own time, so the gauge is polled up to 100 times with 10 ms
    // between. The exact check afterwards also catches a value that went too high.
    for (int i = 0; i < 100 && open < idle + 3; ++i) {
        std::this_thread::sleep_for(10ms);
        open = value_of(scrape(), "velkor_http_open_connections");
    }
    EXPECT_EQ(open, idle + 3);
    // Runs the deleters, which close the three sockets; the gauge has to return to the baseline.
    held.clear();
    for (int i = 0; i < 100 && open > idle; ++i) {
        std::this_thread::sleep_for(10ms);
        open = value_of(scrape(), "velkor_http_open_connections");
    }
    EXPECT_EQ(open, idle);
}

TEST_F(MetricsTest, ProcessFiguresBuildInfoAndTheListenersOwnAnswers) {
    auto samples = scrape();
    // The value is a constant 1; the information is in the label.
    EXPECT_EQ(value_of(samples, "velkor_build_info", {{"version", "0.1.0"}}), 1);
    // A fresh process may not have used a whole clock tick yet: the series must be there.
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](const Sample& s) {
        return s.name == "process_cpu_seconds_total" && s.value >= 0;
    }));
    // 1 << 20 bytes is 1 MiB, low enough for a real process and high enough to expose a figure
    // given in pages or KiB by mistake.
    EXPECT_GT(value_of(samples, "process_resident_memory_bytes"), 1 << 20);
    EXPECT_GE(value_of(samples, "process_open_fds"), 5);  // 3 standard + 2 listeners at least
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    auto started = value_of(samples, "process_start_time_seconds");
    // One second of slack allows for rounding of the start time. The lower limit of an hour would
    // expose a time counted from boot instead of from the epoch.
    EXPECT_LT(started, now.count() + 1);
    EXPECT_GT(started, now.count() - 3600);

    {
        // The API's root answered on another listener is no API answer to record.
        ScopedEnv unrecorded("VELKOR_API_EXCHANGES", std::nullopt);
        EXPECT_EQ(http_request(metrics_port_, "GET", "/").status, 404);
    }
    EXPECT_EQ(http_request(metrics_port_, "GET", "/metrics/").status, 404);
    auto post = http_request(metrics_port_, "POST", "/metrics");
    // A known path with the wrong method is 405 and names the methods allowed, unlike the unknown
    // paths above with 404.
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers["allow"], "GET, HEAD");
    // Scrapes are no API requests.
    auto a =
        value_of(scrape(), "velkor_http_requests_total", {{"route", "unmatched"}, {"code", "404"}});
    auto b =
        value_of(scrape(), "velkor_http_requests_total", {{"route", "unmatched"}, {"code", "404"}});
    EXPECT_EQ(a, b);
    // Exactly the API and the metrics listener.
    EXPECT_EQ(listening_sockets(service_->process().pid()), 2u);
}

TEST(MetricsListener, NoneWithoutAPortAndABadAddressStopsStartUp) {
    TempDir dir;
    RedisServer redis(dir.path());
    Velkor plain(dir.path(), redis.url());
    ASSERT_TRUE(plain.wait_ready()) << plain.log();
    // Without the option only the API listens, and the log does not mention metrics at all.
    EXPECT_EQ(listening_sockets(plain.process().pid()), 1u);
    EXPECT_EQ(plain.log().find("metrics"), std::string::npos) << plain.log();

    // The host must be a numeric address, so a name such as localhost is refused at start-up. The
    // test waits for the process to exit, not for it to become ready.
    Velkor bad(dir.path(), redis.url(), {"--metrics-host", "localhost", "--metrics-port", "9"});
    auto code = bad.process().wait_exit(10s);
    // No value means the process was still running after 10 s; the fatal check comes before the
    // dereference.
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(bad.log().find("Invalid metrics address localhost:9"), std::string::npos)
        << bad.log();
}

// Redis going away and coming back: one WARN line however many requests fail meanwhile, one INFO
// line with the outage's length once it answers again, and the up gauge follows.
TEST(RedisReachability, OneLineEachWayAndTheUpGauge) {
    TempDir dir;
    RedisServer redis(dir.path());
    auto metrics_port = free_port();
    // The short Redis timeout bounds how long a request can hang while Redis is away.
    Velkor service(dir.path(),
                   redis.url(),
                   {"--redis-timeout", "1", "--metrics-port", std::to_string(metrics_port)});
    ASSERT_TRUE(service.wait_ready()) << service.log();
    // Scrapes anew on each call. A missing gauge would also read as 0, so the check for 1 before
    // the outage is what proves that it exists.
    auto up = [&] {
        auto reply = http_request(metrics_port, "GET", "/metrics");
        return value_of(parse_exposition(reply.body), "velkor_redis_up");
    };
    const std::string beat = R"({"entity_type":"agent","entity_id":"gone"})";
    // A success comes first, so that the stop below is a change from reachable to unreachable.
    EXPECT_EQ(post_json(service.port(), "/heartbeat", beat).status, 200);
    EXPECT_EQ(up(), 1);

    redis.stop();
    // Five failures, but the log may gain only one line: it records the change of state, not each
    // failed request.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post_json(service.port(), "/heartbeat", beat).status, 500);
    }
    EXPECT_EQ(up(), 0);
    auto down = service.log_lines("Redis unreachable at redis://127.0.0.1:");
    ASSERT_EQ(down.size(), 1u) << service.log();
    EXPECT_NE(down[0].find(" WARN "), std::string::npos) << down[0];

    redis.start();
    int status = 0;
    // The first requests after the restart may still fail, so the test retries up to 50 times with
    // 100 ms between, about 5 s of pauses.
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = post_json(service.port(), "/heartbeat", beat).status;
        if (status != 200) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(status, 200) << service.log();
    EXPECT_EQ(up(), 1);
    auto back = service.log_lines("Redis reachable again at redis://127.0.0.1:");
    ASSERT_EQ(back.size(), 1u) << service.log();
    EXPECT_NE(back[0].find(" INFO "), std::string::npos) << back[0];
    EXPECT_NE(back[0].find("after an outage of "), std::string::npos) << back[0];
    // Counted again after the recovery: failed retries during the restart still belong to the same
    // outage and must not add a second line.
    EXPECT_EQ(service.log_lines("Redis unreachable at").size(), 1u) << service.log();
}

}  // namespace
}  // namespace velkor::testing
