// `start`, `status` and `stop` of the real binary, each test with a runtime directory of its own.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/runtime_files.hpp"
#include "fixture.hpp"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string link_target(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// A pid that no process has any more: a child that has ended and been collected.
pid_t dead_pid() {
    TempDir dir;
    Process done({"true"}, {}, dir.path() / "out");
    done.wait_exit(5s);
    return done.pid();
}

// The servers that `start` launches are not our children: this stops every one it saw recorded
// in the pid file, by pid, when the test ends, however it ends. Only our own binary is killed.
class LaunchedServers {
public:
    explicit LaunchedServers(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
    ~LaunchedServers() {
        track();
        for (pid_t pid : pids_) {
            if (is_velkor(pid)) {
                ::kill(pid, SIGKILL);
            }
            for (int i = 0; i < 250 && cli::is_pid_running(static_cast<std::uint32_t>(pid)); ++i) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    LaunchedServers(const LaunchedServers&) = delete;
    LaunchedServers& operator=(const LaunchedServers&) = delete;

    /// The pid now in the pid file (0 when there is none), remembered for the clean-up.
    pid_t track() {
        auto pid = cli::parse_pid(slurp(pid_file_));
        if (!pid) {
            return 0;
        }
        pids_.push_back(static_cast<pid_t>(*pid));
        return static_cast<pid_t>(*pid);
    }

private:
    static bool is_velkor(pid_t pid) {
        auto exe = link_target("/proc/" + std::to_string(pid) + "/exe");
        return !exe.empty() && exe.starts_with(fs::canonical(VELKOR_BINARY).string());
    }

    fs::path pid_file_;
    std::vector<pid_t> pids_;
};

class BackgroundTest : public ::testing::Test {
protected:
    RunResult velkor(const std::vector<std::string>& args) {
        return run_velkor(args,
                          {{"VELKOR_RUNTIME_DIR", runtime_.path().string()},
                           {"VELKOR_REDIS_URL", std::nullopt},
                           {"XDG_RUNTIME_DIR", std::nullopt}});
    }
    std::vector<std::string> start_args(int port, const std::string& redis_url) {
        return {"start",
                "--host",
                "127.0.0.1",
                "--port",
                std::to_string(port),
                "--redis-url",
                redis_url};
    }
    fs::path pid_file() const { return runtime_.path() / "velkor.pid"; }
    fs::path meta_file() const { return runtime_.path() / "velkor.meta.json"; }
    fs::path log_file() const { return runtime_.path() / "velkor.log"; }
    bool runtime_files_gone() const { return !fs::exists(pid_file()) && !fs::exists(meta_file()); }

    TempDir runtime_;
    LaunchedServers servers_{pid_file()};
};

std::string expected_meta(pid_t pid,
                          const std::string& address,
                          int port,
                          const std::string& shown_url,
                          const std::string& log,
                          const std::string& started_at) {
    return "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"address\": \"" + address +
           "\",\n  \"cmd\": [\n    \"" + fs::canonical(VELKOR_BINARY).string() +
           "\",\n    \"server\",\n    \"--host\",\n    \"127.0.0.1\",\n    \"--port\",\n    \"" +
           std::to_string(port) + "\",\n    \"--redis-url\",\n    \"" + shown_url +
           "\"\n  ],\n  \"log\": \"" + log + "\",\n  \"started_at\": " + started_at + "\n}";
}

TEST_F(BackgroundTest, StartStartAgainStatusStopStatus) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    RedisClient(redis.port()).command({"CONFIG", "SET", "requirepass", "s3cret-pw"});
    const std::string url = "redis://:s3cret-pw@127.0.0.1:" + std::to_string(redis.port());
    const int port = free_port();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    const std::string log = log_file().string();

    // A pid file left by a server that died is cleaned up first.
    const pid_t stale = dead_pid();
    write_file(pid_file(), std::to_string(stale));
    write_file(meta_file(), "{}");

    const auto before = std::chrono::system_clock::now();
    auto start = velkor(start_args(port, url));
    const auto after = std::chrono::system_clock::now();
    const pid_t pid = servers_.track();
    ASSERT_GT(pid, 0) << start.out << start.err;
    ASSERT_NE(pid, stale);
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.out,
              "Local node IP: 127.0.0.1\n\nvelkor started (pid=" + std::to_string(pid) +
                  ")\naddress: " + address + "\nlog: " + log + "\n");
    EXPECT_EQ(start.err, "");
    EXPECT_EQ(http_request(port, "GET", "/").body, "Velkor Server Running");

    // The files, to the byte; the password never reaches them.
    EXPECT_EQ(slurp(pid_file()), std::to_string(pid));
    const std::string meta = slurp(meta_file());
    std::smatch started_at;
    ASSERT_TRUE(std::regex_search(meta, started_at, std::regex("\"started_at\": (\\d+)\n")));
    const auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(std::stoll(started_at[1]), seconds(before));
    EXPECT_LE(std::stoll(started_at[1]), seconds(after));
    const std::string shown_url = "redis://:***@127.0.0.1:" + std::to_string(redis.port());
    EXPECT_EQ(meta, expected_meta(pid, address, port, shown_url, log, started_at[1]));

    // The child: a process group of its own, no terminal input, output into the log.
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(link_target(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(link_target(proc + "/fd/1"), fs::canonical(log_file()).string());
    EXPECT_EQ(link_target(proc + "/fd/2"), fs::canonical(log_file()).string());
    EXPECT_NE(slurp(log_file()).find("listening on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);

    // Starting again changes nothing, not even the log.
    const auto log_size = fs::file_size(log_file());
    auto again = velkor(start_args(port, url));
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "velkor is already running (pid=" + std::to_string(pid) + ")\n");
    EXPECT_EQ(fs::file_size(log_file()), log_size);

    auto status = velkor({"status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out,
              "pid: " + std::to_string(pid) + "\nprocess: running\naddress: " + address +
                  "\nhealth: ok\nlog: " + log + "\n");

    // Another address is probed and shown as given; a running process is still exit 0.
    const std::string elsewhere = "127.0.0.1:" + std::to_string(free_port());
    auto probe_elsewhere = velkor({"status", "--address", elsewhere});
    EXPECT_EQ(probe_elsewhere.exit_code, 0);
    EXPECT_EQ(probe_elsewhere.out,
              "pid: " + std::to_string(pid) + "\nprocess: running\naddress: " + elsewhere +
                  "\nhealth: down (Connection refused)\nlog: " + log + "\n");

    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "velkor stopped (pid=" + std::to_string(pid) + ")\n");
    EXPECT_FALSE(cli::is_pid_running(static_cast<std::uint32_t>(pid)));
    EXPECT_TRUE(runtime_files_gone());
    EXPECT_TRUE(fs::exists(log_file()));

    auto after_stop = velkor({"status", "--address", address});
    EXPECT_EQ(after_stop.exit_code, 1);
    EXPECT_EQ(after_stop.out,
              "velkor is not running (no pid file)\nhealth: down (Connection refused)\n");
    EXPECT_EQ(after_stop.err, "");

    auto stop_again = velkor({"stop"});
    EXPECT_EQ(stop_again.exit_code, 0);
    EXPECT_EQ(stop_again.out, "velkor is not running\n");
}

TEST_F(BackgroundTest, StartPassesTheMetricsOptionsOnAndTheUrlStaysMaskedLast) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    RedisClient(redis.port()).command({"CONFIG", "SET", "requirepass", "s3cret-pw"});
    const int port = free_port();
    const int metrics_port = free_port();
    auto args = start_args(port, "redis://:s3cret-pw@127.0.0.1:" + std::to_string(redis.port()));
    args.insert(args.end(), {"--metrics-host", "127.0.0.1", "--metrics-port"});
    args.push_back(std::to_string(metrics_port));
    auto start = velkor(args);
    ASSERT_GT(servers_.track(), 0) << start.out << start.err;
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(http_request(metrics_port, "GET", "/metrics").status, 200);
    const std::string meta = slurp(meta_file());
    EXPECT_NE(meta.find("\"--metrics-port\",\n    \"" + std::to_string(metrics_port) +
                        "\",\n    \"--redis-url\",\n    \"redis://:***@"),
              std::string::npos)
        << meta;
    EXPECT_EQ(meta.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(velkor({"stop"}).exit_code, 0);
}

TEST_F(BackgroundTest, StartWithAnUnreachableRedisShowsTheChildsLogAndCleansUp) {
    write_file(log_file(), "a line from an earlier run\n");
    const auto offset = fs::file_size(log_file());
    const std::string dead_redis = "redis://127.0.0.1:" + std::to_string(free_port());

    auto start = velkor(start_args(free_port(), dead_redis));
    servers_.track();
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err,
              "Error: velkor failed to start (exit=exit status: 1). See log: " +
                  log_file().string() + "\n");
    // Only what the new server wrote, after an empty line and the heading.
    const std::string written = slurp(log_file()).substr(offset);
    EXPECT_NE(written.find("Using Redis URL: " + dead_redis), std::string::npos);
    EXPECT_NE(written.find("Error: Failed to connect to Redis at " + dead_redis),
              std::string::npos);
    EXPECT_EQ(start.out, "\nrecent log:\n" + written);
    EXPECT_TRUE(runtime_files_gone());
}

TEST_F(BackgroundTest, ANoWaitStartReportsTheTimeOutAndLeavesTheServerStarting) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    const int port = free_port();
    const fs::path log = runtime_.path() / "logs" / "nested" / "server.log";
    auto args = start_args(port, redis.url());
    args.insert(args.end(), {"--wait", "0", "--log-file", log.string()});

    auto start = velkor(args);
    const pid_t pid = servers_.track();
    ASSERT_GT(pid, 0) << start.err;
    EXPECT_EQ(start.exit_code, 0) << start.err;
    const std::string block =
        "Local node IP: 127.0.0.1\n\nvelkor process started (pid=" + std::to_string(pid) +
        "), but health check timed out\naddress: http://127.0.0.1:" + std::to_string(port) +
        "\nlog: " + log.string() + "\n";
    EXPECT_EQ(start.out.substr(0, block.size()), block);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_NE(slurp(meta_file()).find("\"log\": \"" + log.string() + "\""), std::string::npos);

    // It keeps starting in the background and ends up serving.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = http_request(port, "GET", "/").status == 200;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up);
    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.out, "velkor stopped (pid=" + std::to_string(pid) + ")\n");
}

TEST_F(BackgroundTest, AServerStartedByHandIsReportedAndNotDuplicated) {
    TempDir dir;
    RedisServer redis(dir.path());
    Velkor foreground(dir.path(), redis.url());
    ASSERT_TRUE(foreground.wait_ready()) << foreground.log();

    auto start = velkor(start_args(foreground.port(), redis.url()));
    servers_.track();
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_EQ(start.out,
              "velkor appears to be already running at http://127.0.0.1:" +
                  std::to_string(foreground.port()) + " (no pid file managed by this CLI)\n");
    EXPECT_TRUE(runtime_files_gone());
    EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(BackgroundTest, StalePidFilesAreCleanedByStatusAndByStop) {
    const pid_t dead = dead_pid();
    const std::string address = "http://127.0.0.1:" + std::to_string(free_port());
    const auto write_stale = [&] {
        write_file(pid_file(), std::to_string(dead) + "\n");
        write_file(meta_file(),
                   R"({"pid":)" + std::to_string(dead) + R"(,"address":")" + address +
                       R"(","cmd":[],"log":"/var/log/velkor-old.log","started_at":1})");
    };

    write_stale();
    auto status = velkor({"status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.out,
              "pid: " + std::to_string(dead) + "\nprocess: not running\naddress: " + address +
                  "\nhealth: down (Connection refused)\nlog: /var/log/velkor-old.log\n");
    EXPECT_EQ(status.err, "");
    EXPECT_TRUE(runtime_files_gone());

    write_stale();
    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out, "velkor is not running (stale pid file cleaned)\n");
    EXPECT_TRUE(runtime_files_gone());

    // A pid file naming no single process (0 is our own process group) is no pid file.
    write_file(pid_file(), "0");
    auto stop_zero = velkor({"stop", "--timeout", "0", "--force"});
    EXPECT_EQ(stop_zero.exit_code, 0);
    EXPECT_EQ(stop_zero.out, "velkor is not running\n");
    auto status_zero = velkor({"status", "--address", address});
    EXPECT_EQ(status_zero.exit_code, 1);
    EXPECT_EQ(status_zero.out,
              "velkor is not running (no pid file)\nhealth: down (Connection refused)\n");
}

TEST_F(BackgroundTest, StopWaitsForTermAndKillsOnlyWhenForced) {
    TempDir dir;
    // Ignored signals stay ignored across exec, so this sleep shrugs off TERM.
    Process stubborn({"sh", "-c", "trap '' TERM; exec sleep 60"}, {}, dir.path() / "stubborn");
    for (int i = 0; i < 250; ++i) {
        if (slurp("/proc/" + std::to_string(stubborn.pid()) + "/comm") == "sleep\n") {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    write_file(pid_file(), std::to_string(stubborn.pid()));

    auto gentle = velkor({"stop", "--timeout", "0"});
    EXPECT_EQ(gentle.exit_code, 1);
    EXPECT_EQ(gentle.out, "");
    EXPECT_EQ(gentle.err, "Error: velkor did not stop within 0.0s; rerun with --force\n");
    EXPECT_TRUE(stubborn.running());
    EXPECT_TRUE(fs::exists(pid_file()));

    auto forced = velkor({"stop", "--timeout", "0.4", "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.out, "velkor killed (pid=" + std::to_string(stubborn.pid()) + ")\n");
    EXPECT_EQ(stubborn.wait_exit(5s), std::optional<int>(-1));
    EXPECT_FALSE(fs::exists(pid_file()));

    // A process that ends on TERM is reported stopped even before its parent (this test)
    // collects it.
    Process obedient({"sleep", "60"}, {}, dir.path() / "obedient");
    write_file(pid_file(), std::to_string(obedient.pid()));
    auto stop = velkor({"stop", "--timeout", "5"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "velkor stopped (pid=" + std::to_string(obedient.pid()) + ")\n");
    EXPECT_EQ(obedient.wait_exit(5s), std::optional<int>(-1));
}

TEST(PidSignals, OnlySingleLiveProcessesAreSignalled) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(cli::is_pid_running(self));
    for (std::uint32_t group : {0u, 2147483648u, 4294967295u}) {
        EXPECT_FALSE(cli::is_pid_running(group)) << group;
        auto refused = cli::signal_pid(group, "TERM");
        ASSERT_FALSE(refused) << group;
        EXPECT_EQ(refused.error().message, "refusing to signal pid " + std::to_string(group));
    }
    const auto gone = static_cast<std::uint32_t>(dead_pid());
    EXPECT_FALSE(cli::is_pid_running(gone));
    EXPECT_TRUE(cli::signal_pid(gone, "KILL"));  // already gone: nothing to do

    TempDir dir;
    Process child({"sleep", "60"}, {}, dir.path() / "out");
    EXPECT_FALSE(cli::signal_pid(static_cast<std::uint32_t>(child.pid()), "NOPE"));
    ASSERT_TRUE(cli::signal_pid(static_cast<std::uint32_t>(child.pid()), "TERM"));
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(-1));
}

}  // namespace
}  // namespace velkor::testing
