// `start`, `status` and `stop` of the real binary, each test with a runtime directory of its own.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/runtime_files.hpp"
#include "fixture.hpp"
#include "tls_fixture.hpp"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, so callers need no check of their own. Reading
// to the end also suits files under /proc, which report a size of 0.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the content of an existing file. The temporary stream closes within the statement, so a
// command run next sees all the bytes.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives empty text when the link cannot be read, for example because the process has ended,
// instead of throwing.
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
// in the pid file, by pid, when the test ends, however it ends. Only our own binary (or a copy
// the test made, see `also_binary`) is killed.
class LaunchedServers {
public:
    // The path is only stored here and read on each `track`, so the pid file need not exist yet.
    explicit LaunchedServers(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
    // Reads the pid file once more first, so a server is stopped even when a failed assertion
    // ended the test before it called `track`.
    ~LaunchedServers() {
        track();
        for (pid_t pid : pids_) {
            // By now the pid may belong to some other program, so the executable is looked up
            // right before the kill.
            if (is_velkor(pid)) {
                ::kill(pid, SIGKILL);
            }
            // SIGKILL takes effect after the call returns. The wait lasts at most 250 times 20 ms,
            // 5 seconds, so a process that does not go away cannot hang the tests.
            for (int i = 0; i < 250 && cli::is_pid_running(static_cast<std::uint32_t>(pid)); ++i) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    LaunchedServers(const LaunchedServers&) = delete;
    LaunchedServers& operator=(const LaunchedServers&) = delete;

    /// The pid now in the pid file (0 when there is none), remembered for the clean-up.
    pid_t track() {
        // The file is read afresh each time, so a test calls this after each `start`, while the
        // file still names the new server; `stop` removes the file.
        auto pid = cli::parse_pid(slurp(pid_file_));
        if (!pid) {
            return 0;
        }
        pids_.push_back(static_cast<pid_t>(*pid));
        return static_cast<pid_t>(*pid);
    }

    /// Servers started from `binary` are ours too.
    void also_binary(const fs::path& binary) { binaries_.push_back(fs::canonical(binary)); }

private:
    // Compares by prefix because Linux adds " (deleted)" to the link of a running program whose
    // file has been removed. An empty link means that the process is gone or cannot be inspected.
    bool is_velkor(pid_t pid) const {
        auto exe = link_target("/proc/" + std::to_string(pid) + "/exe");
        return !exe.empty() && std::any_of(binaries_.begin(), binaries_.end(), [&](const auto& b) {
            return exe.starts_with(b.string());
        });
    }

    fs::path pid_file_;
    std::vector<pid_t> pids_;
    // The link under /proc shows a path with symbolic links resolved, so the paths compared with
    // it are made canonical too.
    std::vector<fs::path> binaries_{fs::canonical(velkor_binary())};
};

// Gives each test its own runtime directory and runs the real command line against it. `velkor`
// uses that directory, while `velkor_in` takes any directory and binary; servers launched on the
// way are collected by `servers_`.
class BackgroundTest : public ::testing::Test {
protected:
    // A runtime directory must be private; the temporary one follows the umask.
    BackgroundTest() { fs::permissions(runtime_.path(), fs::perms::owner_all); }

    RunResult velkor(const std::vector<std::string>& args) {
        return velkor_in(runtime_.path(), args);
    }
    // The two variables without a value are removed from the command's environment, so a Redis URL
    // or runtime directory set in the shell that runs the tests cannot change the outcome.
    static RunResult velkor_in(const fs::path& runtime_dir,
                               const std::vector<std::string>& args,
                               const fs::path& binary = velkor_binary()) {
        return run_velkor(args,
                          {{"VELKOR_RUNTIME_DIR", runtime_dir.string()},
                           {"VELKOR_REDIS_URL", std::nullopt},
                           {"XDG_RUNTIME_DIR", std::nullopt}},
                          std::chrono::seconds(30),
                          binary);
    }
    // The options that most tests share. A test with further options appends them to the returned
    // list.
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
    // The log is left out on purpose of this check: it stays after a stop, while the pid file and
    // the record must go together.
    bool runtime_files_gone() const { return !fs::exists(pid_file()) && !fs::exists(meta_file()); }

    // The order of these two members matters. `pid_file()` needs `runtime_` to exist when
    // `servers_` is built, and on the way out the servers are killed before their directory is
    // removed.
    TempDir runtime_;
    LaunchedServers servers_{pid_file()};
};

// Builds the whole record as text, so that layout and order of the fields are compared as well.
// The time-outs of 30 and 60 seconds appear although the tests do not pass them, since `start`
// writes them out for the server.
std::string expected_meta(pid_t pid,
                          const std::string& address,
                          int port,
                          const std::string& shown_url,
                          const std::string& log,
                          const std::string& started_at) {
    // The start ticks are looked up for the process as it is now, so this must be called while the
    // server still runs; otherwise the lookup falls back to 0.
    return "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"address\": \"" + address +
           "\",\n  \"cmd\": [\n    \"" + fs::canonical(velkor_binary()).string() +
           "\",\n    \"server\",\n    \"--host\",\n    \"127.0.0.1\",\n    \"--port\",\n    \"" +
           std::to_string(port) +
           "\",\n    \"--request-timeout\",\n    \"30\",\n    \"--idle-timeout\",\n    \"60\"\n  "
           "],\n  \"log\": \"" +
           log + "\",\n  \"started_at\": " + started_at + ",\n  \"redis_url\": \"" + shown_url +
           "\",\n  \"start_ticks\": " +
           std::to_string(cli::process_start_ticks(static_cast<std::uint32_t>(pid)).value_or(0)) +
           "\n}";
}

// The NUL-separated entries of /proc/<pid>/cmdline or /proc/<pid>/environ.
std::vector<std::string> proc_entries(pid_t pid, const std::string& name) {
    std::vector<std::string> entries;
    std::stringstream in(slurp("/proc/" + std::to_string(pid) + "/" + name));
    // Each entry ends with a NUL, so "sleep", NUL, "60", NUL gives two entries and no empty third
    // one, because getline fails when nothing follows the last delimiter.
    for (std::string entry; std::getline(in, entry, '\0');) {
        entries.push_back(entry);
    }
    return entries;
}

// Takes one server through its whole life: started over stale files, started again, asked for its
// status, stopped, and stopped once more. The later steps depend on the state that the earlier
// ones leave.
TEST_F(BackgroundTest, StartStartAgainStatusStopStatus) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    // The password is set on the running Redis, so a server that lost it on the way from `start`
    // could not use this Redis.
    RedisClient(redis.port()).command({"CONFIG", "SET", "requirepass", "s3cret-pw"});
    const std::string url = "redis://:s3cret-pw@127.0.0.1:" + std::to_string(redis.port());
    const int port = free_port();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    const std::string log = log_file().string();

    // A pid file left by a server that died is cleaned up first.
    const pid_t stale = dead_pid();
    write_file(pid_file(), std::to_string(stale));
    write_file(meta_file(), "{}");

    // These two times enclose the start, because the exact second the command records cannot be
    // known beforehand.
    const auto before = std::chrono::system_clock::now();
    auto start = velkor(start_args(port, url));
    const auto after = std::chrono::system_clock::now();
    // Noted right after the start, so the server is cleaned up whichever check below fails.
    const pid_t pid = servers_.track();
    ASSERT_GT(pid, 0) << start.out << start.err;
    // A different pid shows that the stale file was replaced and not taken for the running server.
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
    // The match points into `meta` and copies nothing, so `meta` has to be a named string that
    // outlives it.
    std::smatch started_at;
    ASSERT_TRUE(std::regex_search(meta, started_at, std::regex("\"started_at\": (\\d+),\n")));
    // Both bounds are cut to whole seconds like the recorded value: a start at 100.95, recorded as
    // 100, still passes when `before` was 100.9.
    const auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(std::stoll(started_at[1]), seconds(before));
    EXPECT_LE(std::stoll(started_at[1]), seconds(after));
    // The form in which the URL may be shown: the password becomes three asterisks, while host and
    // port stay readable.
    const std::string shown_url = "redis://:***@127.0.0.1:" + std::to_string(redis.port());
    // The start time is taken from the file itself, as its range was checked just above; the rest
    // is worked out independently.
    EXPECT_EQ(meta, expected_meta(pid, address, port, shown_url, log, started_at[1]));

    // The password travels in the environment, which only its owner can read, not on the
    // command line, which every user can.
    EXPECT_EQ(proc_entries(pid, "cmdline"),
              (std::vector<std::string>{fs::canonical(velkor_binary()).string(),
                                        "server",
                                        "--host",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(port),
                                        "--request-timeout",
                                        "30",
                                        "--idle-timeout",
                                        "60"}));
    // Counted and not merely searched for, so a second entry for the same variable would be
    // noticed.
    const auto env = proc_entries(pid, "environ");
    EXPECT_EQ(std::count(env.begin(), env.end(), "VELKOR_REDIS_URL=" + url), 1);

    // The child: a process group of its own, no terminal input, output into the log.
    const std::string proc = "/proc/" + std::to_string(pid);
    // A process whose group id equals its own pid leads its group, so a signal sent to the group
    // of the launching command does not reach it.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(link_target(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(link_target(proc + "/fd/1"), fs::canonical(log_file()).string());
    EXPECT_EQ(link_target(proc + "/fd/2"), fs::canonical(log_file()).string());
    EXPECT_NE(slurp(log_file()).find("listening on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);

    // Starting again changes nothing, not even the log (once the probe's line is written).
    std::this_thread::sleep_for(200ms);
    // Taken after the pause, so a late line about the earlier request cannot be mistaken for
    // output of the second start.
    const auto log_size = fs::file_size(log_file());
    auto again = velkor(start_args(port, url));
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "velkor is already running (pid=" + std::to_string(pid) + ")\n");
    EXPECT_EQ(fs::file_size(log_file()), log_size);

    auto status = velkor({"status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out,
              "pid: " + std::to_string(pid) + "\nprocess: running\naddress: " + address +
                  "\nhealth: ok\nlog: " + log + "\nredis: " + shown_url + "\n");

    // Another address is probed and shown as given; a running process is still exit 0.
    const std::string elsewhere = "127.0.0.1:" + std::to_string(free_port());
    // The port is free, so the connection is refused. The exit code follows the recorded process,
    // not the health of the address that was probed.
    auto probe_elsewhere = velkor({"status", "--address", elsewhere});
    EXPECT_EQ(probe_elsewhere.exit_code, 0);
    EXPECT_EQ(probe_elsewhere.out,
              "pid: " + std::to_string(pid) + "\nprocess: running\naddress: " + elsewhere +
                  "\nhealth: down (Connection refused)\nlog: " + log + "\nredis: " + shown_url +
                  "\n");

    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "velkor stopped (pid=" + std::to_string(pid) + ")\n");
    // `stop` may return only once the process has gone, so there is no waiting here. On failure
    // the stat line shows which state the process is in.
    EXPECT_FALSE(cli::is_pid_running(static_cast<std::uint32_t>(pid)))
        << slurp("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(runtime_files_gone());
    EXPECT_TRUE(fs::exists(log_file()));

    // The address has to be given, because the record that held it was removed by the stop.
    // Without a pid file the exit code is 1.
    auto after_stop = velkor({"status", "--address", address});
    EXPECT_EQ(after_stop.exit_code, 1);
    EXPECT_EQ(after_stop.out,
              "velkor is not running (no pid file)\nhealth: down (Connection refused)\n");
    EXPECT_EQ(after_stop.err, "");

    // Stopping what does not run counts as success, so a script can call `stop` without asking
    // first.
    auto stop_again = velkor({"stop"});
    EXPECT_EQ(stop_again.exit_code, 0);
    EXPECT_EQ(stop_again.out, "velkor is not running\n");
}

// Checks that options given to `start` reach the server, by using the metrics port they open, and
// that they are recorded in the form in which they were passed on.
TEST_F(BackgroundTest, StartPassesTheThreadReplicaAndMetricsOptionsOnAndTheUrlStaysMasked) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    RedisClient(redis.port()).command({"CONFIG", "SET", "requirepass", "s3cret-pw"});
    const int port = free_port();
    const int metrics_port = free_port();
    auto args = start_args(port, "redis://:s3cret-pw@127.0.0.1:" + std::to_string(redis.port()));
    args.insert(args.end(),
                {"--threads",
                 "2",
                 "--redis-replica-acks",
                 "1",
                 "--metrics-host",
                 "127.0.0.1",
                 "--metrics-port"});
    // This is the value of `--metrics-port`, the last option inserted above, so nothing may be
    // added in between.
    args.push_back(std::to_string(metrics_port));
    auto start = velkor(args);
    ASSERT_GT(servers_.track(), 0) << start.out << start.err;
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(http_request(metrics_port, "GET", "/metrics").status, 200);
    const std::string meta = slurp(meta_file());
    // The closing bracket is part of the text looked for, so the metrics port has to be the last
    // argument of the recorded command.
    EXPECT_NE(meta.find("\"--metrics-port\",\n    \"" + std::to_string(metrics_port) + "\"\n  ]"),
              std::string::npos)
        << meta;
    // Finding both options in one piece of text shows that each is followed by its own value and
    // that they stand next to each other.
    EXPECT_NE(meta.find("\"--threads\",\n    \"2\",\n    \"--redis-replica-acks\",\n    \"1\",\n"),
              std::string::npos)
        << meta;
    EXPECT_NE(meta.find("\"redis_url\": \"redis://:***@"), std::string::npos) << meta;
    // Searches the whole record, not just the URL field, so a password inside the recorded command
    // would be found as well.
    EXPECT_EQ(meta.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(velkor({"stop"}).exit_code, 0);
}

// Lets the server fail on its own by giving it a Redis address where nothing listens, then checks
// what the command prints and what it leaves behind.
TEST_F(BackgroundTest, StartWithAnUnreachableRedisShowsTheChildsLogAndCleansUp) {
    write_file(log_file(), "a line from an earlier run\n");
    // Marks where the old content ends. The new server's output is expected after it, which also
    // requires that the log is appended to and not emptied.
    const auto offset = fs::file_size(log_file());
    const std::string dead_redis = "redis://127.0.0.1:" + std::to_string(free_port());

    auto start = velkor(start_args(free_port(), dead_redis));
    // No server should be left, but if one is, it gets cleaned up.
    servers_.track();
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err,
              "Error: velkor failed to start (exit=exit status: 1). See log: " +
                  log_file().string() + "\n");
    // Only what the new server wrote, after an empty line and the heading.
    const std::string written = slurp(log_file()).substr(offset);
    // The URL is looked for as it was given: it holds no password, so there is nothing to mask.
    EXPECT_NE(written.find("Using Redis URL: " + dead_redis), std::string::npos);
    EXPECT_NE(written.find("Error: Failed to connect to Redis at " + dead_redis),
              std::string::npos);
    // Compares the complete output, so the line from the earlier run must not be shown again.
    EXPECT_EQ(start.out, "\nrecent log:\n" + written);
    EXPECT_TRUE(runtime_files_gone());
}

// With a wait of 0 the command may return before the server answers. That is reported as a
// time-out but is no failure: the exit code is 0 and the server goes on starting.
TEST_F(BackgroundTest, ANoWaitStartReportsTheTimeOutAndLeavesTheServerStarting) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    const int port = free_port();
    // Neither "logs" nor "nested" exists yet, so `start` has to create both directories for the
    // log.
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
    // Only the beginning is compared, because the text may go on after this block, depending on
    // how far the server has got.
    EXPECT_EQ(start.out.substr(0, block.size()), block);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_NE(slurp(meta_file()).find("\"log\": \"" + log.string() + "\""), std::string::npos);

    // It keeps starting in the background and ends up serving.
    bool up = false;
    // Tries up to 100 times with a pause of 50 ms, about 5 seconds of waiting in all, since the
    // start is still under way when the command returns.
    for (int i = 0; i < 100 && !up; ++i) {
        up = http_request(port, "GET", "/").status == 200;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up);
    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.out, "velkor stopped (pid=" + std::to_string(pid) + ")\n");
}

// This server was started without `start`, so no pid file names it. The command can find it only
// by asking the address it was told to use.
TEST_F(BackgroundTest, AServerStartedByHandIsReportedAndNotDuplicated) {
    TempDir dir;
    RedisServer redis(dir.path());
    Velkor foreground(dir.path(), redis.url());
    ASSERT_TRUE(foreground.wait_ready()) << foreground.log();

    auto start = velkor(start_args(foreground.port(), redis.url()));
    // Should the command launch a server after all, its pid file is read here and the process gets
    // cleaned up.
    servers_.track();
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_EQ(start.out,
              "velkor appears to be already running at http://127.0.0.1:" +
                  std::to_string(foreground.port()) + " (no pid file managed by this CLI)\n");
    EXPECT_TRUE(runtime_files_gone());
    // The missing log shows that nothing was launched, not even a server that ended at once.
    EXPECT_FALSE(fs::exists(log_file()));
}

// Plants a record of a process that has ended, once for each command, and then a pid that stands
// for no single process.
TEST_F(BackgroundTest, StalePidFilesAreCleanedByStatusAndByStop) {
    const pid_t dead = dead_pid();
    const std::string address = "http://127.0.0.1:" + std::to_string(free_port());
    // Called before each command, because the one before has removed the files. The pid ends with
    // a newline here, which `start` does not write but which must be understood.
    const auto write_stale = [&] {
        write_file(pid_file(), std::to_string(dead) + "\n");
        write_file(meta_file(),
                   R"({"pid":)" + std::to_string(dead) + R"(,"address":")" + address +
                       R"(","cmd":[],"log":"/var/log/velkor-old.log","started_at":1,)" +
                       R"("redis_url":"redis://127.0.0.1:1","start_ticks":1})");
    };

    write_stale();
    // The details of the dead server are still shown from its record before the files are removed,
    // so the address, log and Redis lines repeat the planted values.
    auto status = velkor({"status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.out,
              "pid: " + std::to_string(dead) + "\nprocess: not running\naddress: " + address +
                  "\nhealth: down (Connection refused)\nlog: /var/log/velkor-old.log\n"
                  "redis: redis://127.0.0.1:1\n");
    EXPECT_EQ(status.err, "");
    EXPECT_TRUE(runtime_files_gone());

    write_stale();
    // Nothing had to be stopped, which is a success for `stop`, while `status` above answers 1 for
    // the same state.
    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out, "velkor is not running (stale pid file cleaned)\n");
    EXPECT_TRUE(runtime_files_gone());

    // A pid file naming no single process (0 is our own process group) is no pid file.
    write_file(pid_file(), "0");
    // These options ask for the quickest kill, and a signal to pid 0 would go to the sender's
    // whole process group. The answer shows that the file was treated as if it were absent.
    auto stop_zero = velkor({"stop", "--timeout", "0", "--force"});
    EXPECT_EQ(stop_zero.exit_code, 0);
    EXPECT_EQ(stop_zero.out, "velkor is not running\n");
    // No record was planted this time, so the address to probe is passed on the command line.
    auto status_zero = velkor({"status", "--address", address});
    EXPECT_EQ(status_zero.exit_code, 1);
    EXPECT_EQ(status_zero.out,
              "velkor is not running (no pid file)\nhealth: down (Connection refused)\n");
}

// A pid alone does not prove which process it names, since pids are used again. The test plants
// records that differ from a true one in a single point or more, and checks that neither `status`
// nor `stop` harms the process that has the pid.
TEST_F(BackgroundTest, APidCountsOnlyWhenItIsTheRecordedServer) {
    TempDir dir;
    RedisServer redis(dir.path());
    Velkor other_server(dir.path(), redis.url());  // a velkor server this directory did not start
    ASSERT_TRUE(other_server.wait_ready()) << other_server.log();
    // A harmless program that is alive throughout, to stand for a pid that now belongs to
    // something other than a server.
    Process sleeper({"sleep", "60"}, {}, dir.path() / "sleeper");
    const pid_t server = other_server.process().pid();
    const pid_t sleep = sleeper.pid();
    const auto ticks = [](pid_t pid) {
        return cli::process_start_ticks(static_cast<std::uint32_t>(pid)).value_or(0);
    };
    // Writes a record with the program's own formatter. Only the pid, the command line and the
    // start time vary; without a start time the record looks like one from an older build.
    const auto record =
        [](pid_t pid, std::vector<std::string> cmd, std::optional<std::uint64_t> start_ticks) {
            return cli::meta_text({static_cast<std::uint32_t>(pid),
                                   "http://127.0.0.1:1",
                                   std::move(cmd),
                                   "/var/log/velkor-old.log",
                                   1,
                                   "redis://127.0.0.1:1",
                                   start_ticks,
                                   std::nullopt,
                                   std::nullopt});
        };
    const auto server_cmd = proc_entries(server, "cmdline");
    const std::string exe = fs::canonical(velkor_binary()).string();
    // The one record that would be accepted, to show that each case below fails on one point.
    ASSERT_EQ(server_cmd.front(), exe);
    // With both the start time and the command line correct, the record names the server. The
    // cases below change this starting point.
    ASSERT_EQ(cli::identify_recorded(*cli::parse_meta(record(server, server_cmd, ticks(server)))),
              cli::RecordedProcess::Server);
    // A record of an older build, without the start time, is the server by its command line.
    ASSERT_EQ(cli::identify_recorded(*cli::parse_meta(record(server, server_cmd, std::nullopt))),
              cli::RecordedProcess::Server);

    // `meta` is empty when only a pid file is planted. `stale` selects which of the two sets of
    // expectations the loop applies.
    struct Case {
        std::string what;
        pid_t pid;
        std::optional<std::string> meta;
        bool stale;  // else the recorded process, alive and left alone with its record
    };
    // A recorded start time decides whether the process is the same one. Without it the command
    // line has to match. A process that matches by time but not by command line is reported and
    // left alone, which gives the cases with `stale` false.
    const Case cases[] = {
        {"a velkor server without a record", server, std::nullopt, true},
        {"a velkor server started at another time",
         server,
         record(server, server_cmd, ticks(server) + 1),
         true},
        {"a record of another pid", server, record(sleep, server_cmd, ticks(server)), true},
        {"an older record of a velkor server with another command line",
         server,
         record(server, {exe, "server", "--port", "1"}, std::nullopt),
         true},
        {"an older record of another program as a server",
         sleep,
         record(sleep, {exe, "server"}, std::nullopt),
         true},
        // The start time names the recorded process; what no longer matches is not signalled,
        // and its record stays.
        {"a velkor server with another command line",
         server,
         record(server, {exe, "server", "--port", "1"}, ticks(server)),
         false},
        {"another program",
         sleep,
         record(sleep, proc_entries(sleep, "cmdline"), ticks(sleep)),
         false},
        {"another program recorded as a server",
         sleep,
         record(sleep, {exe, "server"}, ticks(sleep)),
         false},
    };
    // Writes no record when the case has none, so it relies on the files of the case before being
    // gone: stale ones are removed by the commands, the others at the end of the loop.
    const auto plant = [&](const Case& c) {
        write_file(pid_file(), std::to_string(c.pid));
        if (c.meta) {
            write_file(meta_file(), *c.meta);
        }
    };
    for (const auto& c : cases) {
        plant(c);
        auto status = velkor({"status"});
        // Planted a second time because `status` has already cleaned up the stale cases, and
        // `stop` would otherwise find nothing.
        plant(c);
        // The most forceful form of the command: if the pid were accepted, the process would be
        // killed without any wait.
        auto stop = velkor({"stop", "--timeout", "0", "--force"});
        if (c.stale) {
            EXPECT_EQ(status.exit_code, 1) << c.what;
            EXPECT_NE(status.out.find("\nprocess: not running\n"), std::string::npos)
                << c.what << ": " << status.out;
            EXPECT_EQ(stop.exit_code, 0) << c.what;
            EXPECT_EQ(stop.out, "velkor is not running (stale pid file cleaned)\n") << c.what;
            EXPECT_TRUE(runtime_files_gone()) << c.what;
        } else {
            EXPECT_EQ(status.exit_code, 0) << c.what;
            EXPECT_NE(status.out.find("\nprocess: running\nnote: pid " + std::to_string(c.pid) +
                                      " is the recorded process, but"),
                      std::string::npos)
                << c.what << ": " << status.out;
            // Here `stop` fails, in contrast to the stale cases, because the recorded process is
            // alive and was not stopped.
            EXPECT_EQ(stop.exit_code, 1) << c.what;
            EXPECT_NE(stop.err.find("not stopping: pid " + std::to_string(c.pid)),
                      std::string::npos)
                << c.what << ": " << stop.err;
            EXPECT_TRUE(fs::exists(pid_file()) && fs::exists(meta_file())) << c.what;
            // The commands keep these files, so the test removes them to give the next case an
            // empty directory.
            fs::remove(pid_file());
            fs::remove(meta_file());
        }
    }
    // Checked after the loop, so one look covers the forced stops of all cases.
    EXPECT_TRUE(other_server.process().running());
    EXPECT_TRUE(sleeper.running());

    // `start` launches its own server instead of calling the other one its own.
    plant(cases[1]);
    // The planted record has the other server's pid with a start time that is off by one tick.
    // Redis is unreachable, so the launched server ends by itself, and the failure message proves
    // that a launch was tried.
    auto start =
        velkor(start_args(free_port(), "redis://127.0.0.1:" + std::to_string(free_port())));
    servers_.track();
    EXPECT_EQ(start.exit_code, 1) << start.out;
    EXPECT_NE(start.err.find("velkor failed to start"), std::string::npos) << start.err;
    EXPECT_TRUE(other_server.process().running());
}

// The identity of a server must not depend on the path of the program that asks. The server runs
// from a copy, and the questions come from the original binary.
TEST_F(BackgroundTest, TheServerIsKnownByItsRecordWhicheverBinaryAsks) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    // Started from a copy that is then replaced, as a package upgrade replaces the installed
    // binary: the server's executable now reads "<path> (deleted)".
    TempDir bin;
    const fs::path copy = bin.path() / "velkor";
    fs::copy_file(velkor_binary(), copy);
    // Must come while the copy exists, since making a path canonical fails for a missing file.
    // Without it the clean-up would not recognise this server as its own.
    servers_.also_binary(copy);
    const int port = free_port();
    auto start = velkor_in(runtime_.path(), start_args(port, redis.url()), copy);
    const pid_t pid = servers_.track();
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    // Removed and copied anew, not written over: Linux refuses to write to the file of a running
    // program, while removing it leaves the process with the old file.
    fs::remove(copy);
    fs::copy_file(velkor_binary(), copy);
    // The first lines that `status` prints for a live, recorded server, used for both the current
    // and the older form of the record.
    const std::string running = "pid: " + std::to_string(pid) + "\nprocess: running\n";

    // Asked by the binary of the build tree, at another path.
    auto status = velkor({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.out;
    EXPECT_TRUE(status.out.starts_with(running)) << status.out;
    EXPECT_NE(status.out.find("\nhealth: ok\n"), std::string::npos) << status.out;
    // The binary at the other path must also recognise the server when starting, or it would try
    // to launch a second one on the same port.
    auto again = velkor(start_args(port, redis.url()));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "velkor is already running (pid=" + std::to_string(pid) + ")\n");

    // A record written by an older build has no start time; the command line still names the
    // server.
    const std::string meta = slurp(meta_file());
    // The comma before the field is removed along with it, so the text remains valid JSON.
    const std::string older =
        std::regex_replace(meta, std::regex(",\n  \"start_ticks\": \\d+"), "");
    // If the pattern matched nothing, the record would stay as it was and the checks below would
    // pass without testing the older form.
    ASSERT_NE(older, meta);
    write_file(meta_file(), older);
    auto older_status = velkor({"status"});
    EXPECT_EQ(older_status.exit_code, 0) << older_status.out;
    EXPECT_TRUE(older_status.out.starts_with(running)) << older_status.out;
    // `status` removes files that it takes for stale, so their presence shows that the older
    // record was accepted.
    EXPECT_FALSE(runtime_files_gone());

    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "velkor stopped (pid=" + std::to_string(pid) + ")\n");
    EXPECT_FALSE(cli::is_pid_running(static_cast<std::uint32_t>(pid)));
    EXPECT_TRUE(runtime_files_gone());
}

// Holds the server in a state where it cannot react to TERM, to separate a polite stop that runs
// out of time from a forced one.
TEST_F(BackgroundTest, StopWaitsForTermAndKillsOnlyWhenForced) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    auto start = velkor(start_args(free_port(), redis.url()));
    const pid_t pid = servers_.track();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_GT(pid, 0);
    // A stopped process keeps TERM pending, so the server cannot end before it is killed.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    // Covers no waiting at all and a fraction of a second. The message always shows one decimal,
    // so "0" is printed as "0.0".
    for (const std::string timeout : {"0", "0.4"}) {
        auto gentle = velkor({"stop", "--timeout", timeout});
        EXPECT_EQ(gentle.exit_code, 1);
        EXPECT_EQ(gentle.out, "");
        EXPECT_EQ(gentle.err,
                  "Error: velkor did not stop within " +
                      std::string(timeout == "0" ? "0.0" : "0.4") + "s; rerun with --force\n");
        EXPECT_TRUE(cli::is_pid_running(static_cast<std::uint32_t>(pid)));
        // The pid file has to stay after a failed stop, because the next `stop` finds the server
        // through it.
        EXPECT_TRUE(fs::exists(pid_file()));
    }

    // KILL also ends a process that is halted by SIGSTOP, so the forced stop succeeds where TERM
    // had to wait.
    auto forced = velkor({"stop", "--timeout", "0.4", "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.out, "velkor killed (pid=" + std::to_string(pid) + ")\n");
    EXPECT_TRUE(runtime_files_gone());
    bool gone = false;
    // A killed process keeps its pid until its parent has collected it, so the pid is polled for
    // up to 250 times 20 ms, 5 seconds.
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = !cli::is_pid_running(static_cast<std::uint32_t>(pid));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

// Tries runtime directories that must be refused, then a missing one that must be created, and
// last symbolic links in place of the files inside a good one. The file "victim" would show any
// write that followed a link.
TEST_F(BackgroundTest, OnlyAPrivateRuntimeDirectoryIsUsed) {
    TempDir base;
    const fs::path victim = base.path() / "victim";
    write_file(victim, "precious");
    // The mode is set in a second step because the umask can take bits away when a directory is
    // created.
    const auto make_dir = [&](const std::string& name, fs::perms perms) {
        fs::path dir = base.path() / name;
        fs::create_directory(dir);
        fs::permissions(dir, perms);
        return dir;
    };
    const fs::path private_target = make_dir("private", fs::perms::owner_all);
    const fs::path link = base.path() / "link";
    // The target would be accepted if named directly, so the link is the only reason for the
    // refusal.
    fs::create_directory_symlink(private_target, link);
    const fs::path someone_elses = make_dir("someone-elses", fs::perms::owner_all);
    // Giving a directory to another user normally needs root. Where the call fails, the case about
    // a foreign owner is left out further down.
    const bool can_chown = ::chown(someone_elses.c_str(), 65534, 65534) == 0;

    struct Case {
        fs::path dir;
        std::string why;
    };
    // All permission bits with the sticky bit are 1777, the usual mode of a shared temporary
    // directory: the sticky bit does not make it acceptable.
    std::vector<Case> cases = {
        {link, "it is a symbolic link"},
        {make_dir("world", fs::perms::all | fs::perms::sticky_bit),
         "it is writable by group or others (mode 1777); run chmod 700 on it"},
        {make_dir("group", fs::perms::owner_all | fs::perms::group_all),
         "it is writable by group or others (mode 0770); run chmod 700 on it"},
        {victim, "it is not a directory"},
    };
    if (can_chown) {
        cases.push_back({someone_elses,
                         "it is owned by uid 65534, not by the current user (uid " +
                             std::to_string(::geteuid()) + ")"});
    }
    const std::string dead_redis = "redis://127.0.0.1:" + std::to_string(free_port());
    for (const auto& c : cases) {
        // Each of the three commands has to check the directory by itself, since any of them may
        // be the first to use it.
        for (const auto& args : {start_args(free_port(), dead_redis),
                                 std::vector<std::string>{"status"},
                                 std::vector<std::string>{"stop"}}) {
            auto r = velkor_in(c.dir, args);
            EXPECT_EQ(r.exit_code, 1) << c.dir << " " << args[0];
            EXPECT_EQ(r.out, "") << c.dir << " " << args[0];
            // The message names the directory as it was given, so for the link it shows the link's
            // path and not the target's.
            EXPECT_EQ(r.err,
                      "Error: refusing to use the runtime directory " + c.dir.string() + ": " +
                          c.why + "\n")
                << args[0];
        }
    }
    // An empty target shows that the refusal came before any file was created through the link.
    EXPECT_TRUE(fs::is_empty(private_target));
    EXPECT_EQ(slurp(victim), "precious");

    // A missing directory is created private, its missing parents as usual.
    const fs::path fresh = base.path() / "new" / "velkor";
    auto created = velkor_in(fresh, start_args(free_port(), dead_redis));
    EXPECT_EQ(created.exit_code, 1);  // the server itself finds no Redis
    EXPECT_NE(created.err.find("velkor failed to start"), std::string::npos) << created.err;
    // Full rights for the owner and none for others is 0700, so the directory made here would pass
    // the command's own check the next time.
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(fresh / "velkor.log"));

    // Runtime files are never followed out of the directory, even in a private one.
    for (const std::string name : {"velkor.log", "velkor.pid", "velkor.meta.json"}) {
        // The link lies in the fixture's private directory, so the check of the directory passes
        // and the file itself has to be refused.
        fs::create_symlink(victim, runtime_.path() / name);
        for (const auto& args : {start_args(free_port(), dead_redis),
                                 std::vector<std::string>{"status"},
                                 std::vector<std::string>{"stop"}}) {
            if (name == "velkor.log" && args[0] != "start") {
                continue;  // only `start` opens the log
            }
            auto r = velkor(args);
            servers_.track();
            EXPECT_EQ(r.exit_code, 1) << name << " " << args[0] << ": " << r.out;
            // This is the system's text for ELOOP, the error that opening a symbolic link gives
            // when following links is forbidden with O_NOFOLLOW.
            EXPECT_NE(r.err.find("Too many levels of symbolic links"), std::string::npos)
                << name << " " << args[0] << ": " << r.err;
        }
        // Removes the link and not the file it points to, so the next name is tested alone.
        fs::remove(runtime_.path() / name);
    }
    EXPECT_EQ(slurp(victim), "precious");
}

// Calls the helpers directly. They take an unsigned pid, while kill gives zero and negative values
// a wider meaning, so such values must be turned away before the system call.
TEST(PidSignals, OnlySingleLiveProcessesAreSignalled) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(cli::is_pid_running(self));
    // Read as signed 32-bit numbers these are 0, -2147483648 and -1. To kill, 0 means the caller's
    // own group and -1 every process it may signal.
    for (std::uint32_t group : {0u, 2147483648u, 4294967295u}) {
        EXPECT_FALSE(cli::is_pid_running(group)) << group;
        auto refused = cli::signal_pid(group, "TERM");
        ASSERT_FALSE(refused) << group;
        EXPECT_EQ(refused.error().message, "refusing to signal pid " + std::to_string(group));
    }
    // A pid that was real but is free again, in contrast to the values above, which cannot name
    // one process at all.
    const auto gone = static_cast<std::uint32_t>(dead_pid());
    EXPECT_FALSE(cli::is_pid_running(gone));
    EXPECT_TRUE(cli::signal_pid(gone, "KILL"));  // already gone: nothing to do

    TempDir dir;
    Process child({"sleep", "60"}, {}, dir.path() / "out");
    // An unknown signal name is an error. It is tried before TERM, while the child is still alive,
    // so the refusal cannot be due to a missing process.
    EXPECT_FALSE(cli::signal_pid(static_cast<std::uint32_t>(child.pid()), "NOPE"));
    ASSERT_TRUE(cli::signal_pid(static_cast<std::uint32_t>(child.pid()), "TERM"));
    // The child was ended by a signal and so has no exit code of its own; -1 is what `wait_exit`
    // is expected to give then.
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(-1));
}

// Runs the three commands against a server that asks for a client certificate and a token, to
// check that the health probe copes with HTTPS and that the token stays out of the record and the
// log.
TEST_F(BackgroundTest, StartStatusStopOverHttpsWithClientCaAndTokens) {
    TempDir redis_dir;
    RedisServer redis(redis_dir.path());
    TempDir files;
    TestCertificates certs(files.path());
    // Key and token file are both set to 0600, because the server refuses secret files that group
    // or others can read.
    fs::permissions(certs.server_key, fs::perms::owner_read | fs::perms::owner_write);
    const std::string token = "start-status-stop-token-9f3";
    const fs::path tokens = files.path() / "tokens";
    std::ofstream(tokens) << "ops:" << token << "\n";
    fs::permissions(tokens, fs::perms::owner_read | fs::perms::owner_write);
    const int port = free_port();
    auto args = start_args(port, redis.url());
    args.insert(args.end(),
                {"--tls-cert",
                 certs.server_cert.string(),
                 "--tls-key",
                 certs.server_key.string(),
                 "--tls-client-ca",
                 certs.ca_cert.string(),
                 "--auth-token-file",
                 tokens.string()});

    auto start = velkor(args);
    servers_.track();
    // The rest depends on a running server, so the test ends here if the start fails, and both
    // outputs are printed.
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    const std::string address = "https://127.0.0.1:" + std::to_string(port);
    EXPECT_NE(start.out.find("velkor started"), std::string::npos) << start.out;
    EXPECT_NE(start.out.find("address: " + address + "\n"), std::string::npos) << start.out;
    // The runtime files name the files, never what is in them.
    const std::string meta = slurp(meta_file());
    EXPECT_EQ(meta.find(token), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"tls_cert\": \"" + certs.server_cert.string()), std::string::npos)
        << meta;

    // `status` is told nothing about TLS here: it takes the server's certificate from the record
    // and trusts that file for its probe.
    auto status = velkor({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.out;
    EXPECT_NE(status.out.find("address: " + address +
                              "\nprobe: https, trusting the server's "
                              "certificate in " +
                              certs.server_cert.string() + "\nhealth: ok\n"),
              std::string::npos)
        << status.out;
    // A CA given on the command line takes the place of the recorded certificate, which the probe
    // line of the output has to say.
    auto with_ca = velkor({"status", "--health-ca", certs.ca_cert.string()});
    EXPECT_NE(with_ca.out.find("trusting the CA in " + certs.ca_cert.string() + "\nhealth: ok\n"),
              std::string::npos)
        << with_ca.out;
    // This CA did not sign the server's certificate, so the probe must fail in the check of the
    // certificate, although the server itself is healthy.
    auto other_ca = velkor({"status", "--health-ca", certs.other_ca_cert.string()});
    EXPECT_NE(other_ca.out.find("health: down (TLS certificate verify failed"), std::string::npos)
        << other_ca.out;

    auto stop = velkor({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
    EXPECT_TRUE(runtime_files_gone());
    // Read after the stop, so whatever the server wrote while shutting down is searched as well.
    EXPECT_EQ(slurp(log_file()).find(token), std::string::npos);
}

}  // namespace
}  // namespace velkor::testing
