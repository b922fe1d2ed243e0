// Start-up failures name what failed: the address, the file and the action, what Redis answered.
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// A port counts as listening once a RedisClient can be built on it. A std::runtime_error means not
// yet, and an exception of another type goes on to the test. The probe is dropped again on return.
bool listening(int port) {
    try {
        RedisClient probe(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Runs velkor to its end with the Redis address given through the environment, so each caller
// decides which Redis the start-up meets.
RunResult serve(int port, const std::string& redis_url) {
    return run_velkor({"server", "--host", "127.0.0.1", "--port", std::to_string(port)},
                      {{"VELKOR_REDIS_URL", redis_url}});
}

TEST(StartupErrors, APortTakenNamesTheAddressAsTheCause) {
    TempDir dir;
    RedisServer redis(dir.path());
    // Redis is up, which leaves the port as the thing that can fail. The socket must live until
    // velkor has exited, because it is what keeps the port occupied.
    ListeningSocket taken;
    auto run = serve(taken.port(), redis.url());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "Error: Address already in use\n\nCaused by:\n    cannot listen on 127.0.0.1:" +
                  std::to_string(taken.port()) + ": Address already in use\n");
}

TEST(StartupErrors, ALogFileThatCannotBeCreatedNamesThePath) {
    TempDir runtime;
    // Replaces the whole mode with 0700, whatever the umask left.
    fs::permissions(runtime.path(), fs::perms::owner_all);
    auto run = run_velkor({"start",
                           "--host",
                           "127.0.0.1",
                           "--health-host",
                           "127.0.0.1",
                           "--port",
                           std::to_string(free_port()),
                           "--redis-url",
                           "redis://127.0.0.1:" + std::to_string(free_port()),
                           "--log-file",
                           "/proc/nope/velkor.log"},
                          {{"VELKOR_RUNTIME_DIR", runtime.path().string()},
                           {"VELKOR_REDIS_URL", std::nullopt},
                           {"XDG_RUNTIME_DIR", std::nullopt}});
    // procfs refuses new directories even to root, so creating /proc/nope fails with ENOENT
    // whoever runs the test.
    EXPECT_EQ(run.exit_code, 1);
    // The cause names the directory, not velkor.log, because the missing parent is the first thing
    // that has to be created.
    EXPECT_EQ(run.err,
              "Error: No such file or directory\n\nCaused by:\n    cannot create /proc/nope: No "
              "such file or directory\n");
    EXPECT_FALSE(fs::exists(runtime.path() / "velkor.pid"));
}

// A Redis that runs but refuses the password or the database: the fixed hint stays, and the
// cause says what Redis answered, so nobody goes looking for a Redis to start.
TEST(StartupErrors, ARedisThatRefusesSaysWhatItAnswered) {
    TempDir dir;
    const int port = free_port();
    auto args = redis_server_args(port, dir.path());
    // Sixteen databases are numbered 0 to 15, which puts the 99 used below out of range.
    args.insert(args.end(), {"--requirepass", "right-secret", "--databases", "16"});
    Process redis(args, {}, dir.path() / "redis.log");
    // Waits up to 500 times 20 ms, about 10 seconds plus the time of the probes, and leaves as
    // soon as Redis takes a connection.
    for (int i = 0; i < 500 && !listening(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string base = "127.0.0.1:" + std::to_string(port);

    // first_line is a fragment looked for in the first line of the output; cause is the text that
    // directly follows "Redis answered: ".
    struct Case {
        std::string url;
        std::string first_line;
        std::string cause;
    };
    const std::string connect_hint = "Please start Redis or set VELKOR_REDIS_URL";
    const Case cases[] = {
        {"redis://:wrong-secret@" + base, connect_hint, "authentication failed ("},
        {"redis://:right-secret@" + base + "/99", connect_hint, "database 99 does not exist\n"},
        // Without a password the connection is made and the first command is refused.
        {"redis://" + base,
         "Please verify the Redis service is healthy",
         "authentication failed ("},
    };
    for (const auto& c : cases) {
        auto run = serve(free_port(), c.url);
        EXPECT_EQ(run.exit_code, 1) << c.url;
        auto first_line = run.err.substr(0, run.err.find('\n'));
        EXPECT_TRUE(first_line.starts_with("Error: Failed to")) << run.err;
        EXPECT_NE(first_line.find(c.first_line), std::string::npos) << run.err;
        // The authentication causes stop at the bracket, since Redis's own wording follows it. The
        // database cause ends with a newline, which proves that nothing follows.
        EXPECT_NE(run.err.find("\n\nCaused by:\n    Redis answered: " + c.cause), std::string::npos)
            << run.err;
        // Both passwords are looked for in every case, as an error that printed the URL would
        // reveal whichever one it held.
        EXPECT_EQ(run.err.find("right-secret"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("wrong-secret"), std::string::npos) << run.err;
    }
    // Redis stops while the directory with its log and data still exists.
    redis.kill(SIGTERM);
    redis.wait_exit(std::chrono::seconds(5));
}

}  // namespace
}  // namespace velkor::testing
