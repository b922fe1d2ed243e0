// The service against clients that stall, readers of its log that stop reading, and signals.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes, `stop_after` shows up, or `timeout` passes.
std::string receive(int fd, std::chrono::milliseconds timeout, std::string_view stop_after = {}) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (!stop_after.empty() && out.find(stop_after) != std::string::npos) {
            break;
        }
    }
    return out;
}

// True when the server closed the connection (an orderly end or a reset) within `timeout`.
bool closed_by_server(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// The binary with its standard output going into a pipe the test reads, or stops reading.
class PipedVelkor {
public:
    PipedVelkor(const std::string& redis_url, int pipe_size) : port_(free_port()) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        reader_ = fds[0];
        ::fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
        std::vector<std::string> args{
            velkor_binary(), "server", "--host", "127.0.0.1", "--port", std::to_string(port_)};
        std::vector<std::string> env{"VELKOR_REDIS_URL=" + redis_url, "NO_COLOR=1"};
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("VELKOR_") && !v.starts_with("NO_COLOR=")) {
                env.emplace_back(v);
            }
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~PipedVelkor() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_reader();
    }

    int port() const { return port_; }
    bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void close_reader() {
        if (reader_ >= 0) {
            ::close(reader_);
            reader_ = -1;
        }
    }
    // Reads what the service wrote until `needle` shows up or `timeout` passes.
    std::string read_until(std::string_view needle, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && output_.find(needle) == std::string::npos) {
            pollfd p{reader_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[65536];
                ssize_t n = ::read(reader_, buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                output_.append(buf, static_cast<std::size_t>(n));
            }
        }
        return output_;
    }

private:
    int port_;
    pid_t pid_ = -1;
    int reader_ = -1;
    std::string output_;
};

class LogReaderTest : public ::testing::Test {
protected:
    TempDir dir_;
    RedisServer redis_{dir_.path()};
};

bool wait_answering(int port) {
    for (int i = 0; i < 500; ++i) {
        if (http_request(port, "GET", "/").status == 200) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(LogReaderTest, AReaderThatWentAwayCostsLinesNotTheService) {
    PipedVelkor velkor(redis_.url(), 65536);
    ASSERT_NE(velkor.read_until("listening on", 10s).find("listening on"), std::string::npos);
    velkor.close_reader();  // as `velkor server | head -1` does
    ASSERT_TRUE(wait_answering(velkor.port()));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(http_request(velkor.port(), "GET", "/").status, 200);
    }
    EXPECT_EQ(
        post_json(velkor.port(), "/heartbeat", R"({"entity_type":"a","entity_id":"b"})").status,
        200);
    EXPECT_TRUE(velkor.running());
}

TEST_F(LogReaderTest, AReaderThatStalledCostsLinesThenSaysHowMany) {
    PipedVelkor velkor(redis_.url(), 4096);
    ASSERT_NE(velkor.read_until("listening on", 10s).find("listening on"), std::string::npos);
    ASSERT_TRUE(wait_answering(velkor.port()));
    // Nobody reads now: far more request lines than the pipe and the log's queue hold.
    constexpr std::size_t kRequests = 12000;
    constexpr std::size_t kBatch = 200;
    const std::string_view ok = "HTTP/1.1 200 OK";
    int fd = connect_loopback(velkor.port());
    ASSERT_GE(fd, 0);
    std::string answers;
    std::size_t answered = 0;
    std::size_t scanned = 0;
    for (std::size_t sent = 0; sent < kRequests; sent += kBatch) {
        std::string batch;
        for (std::size_t i = 0; i < kBatch; ++i) {
            batch += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        ASSERT_TRUE(send_all(fd, batch));
        while (answered < sent + kBatch) {
            auto more = receive(fd, 10s, ok);
            ASSERT_FALSE(more.empty()) << "answers stopped after " << answered;
            answers += more;
            for (auto pos = answers.find(ok, scanned); pos != std::string::npos;
                 pos = answers.find(ok, pos + 1)) {
                ++answered;
                scanned = pos + 1;
            }
            // Keep only what a split status line may need.
            if (answers.size() > 4096) {
                answers.erase(0, answers.size() - 64);
                scanned = 0;
                while (answers.find(ok, scanned) != std::string::npos) {
                    scanned = answers.find(ok, scanned) + 1;
                }
            }
        }
    }
    ::close(fd);
    EXPECT_EQ(answered, kRequests);

    // Reading again: one warning counts the lost lines.
    EXPECT_EQ(http_request(velkor.port(), "GET", "/").status, 200);
    auto log = velkor.read_until("log lines were lost", 10s);
    auto lost = log.find("log lines were lost");
    ASSERT_NE(lost, std::string::npos);
    auto line_start = log.rfind('\n', lost) + 1;
    EXPECT_NE(log.substr(line_start, lost - line_start).find(" WARN velkor: "), std::string::npos)
        << log.substr(line_start, lost - line_start);
    EXPECT_EQ(count(log, "log lines were lost"), 1u);
    EXPECT_TRUE(velkor.running());
}

// Lowers the process's descriptor limit to two more than it has open, once the number holds;
// the limit it had.
rlimit leave_two_descriptors(pid_t pid) {
    auto count_open_files = [pid] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            ++n;
        }
        return n;
    };
    // The readiness probe's connection may still be closing: count once the number holds.
    std::size_t open_files = count_open_files();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        auto now = count_open_files();
        if (now == open_files) {
            break;
        }
        open_files = now;
    }
    rlimit old{};
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = open_files + 2;
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    return old;
}

TEST_F(LogReaderTest, OutOfDescriptorsIsLoggedOnceNotTenTimesASecond) {
    Velkor velkor(dir_.path(), redis_.url());
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    const pid_t pid = velkor.process().pid();
    rlimit old = leave_two_descriptors(pid);

    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        int fd = connect_loopback(velkor.port());
        if (fd >= 0) {
            clients.push_back(fd);
        }
    }
    std::this_thread::sleep_for(1500ms);  // the accept loop retries every 100 ms meanwhile
    EXPECT_EQ(velkor.log_lines("accept failed").size(), 1u) << velkor.log();

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    for (int fd : clients) {
        ::close(fd);
    }
    EXPECT_TRUE(wait_answering(velkor.port()));
    // The log is written by its own thread: give it a moment.
    for (int i = 0; i < 100 && velkor.log_lines("accepting again after").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(velkor.log_lines("accept failed").size(), 1u);
    EXPECT_EQ(velkor.log_lines("accepting again after").size(), 1u) << velkor.log();
}

TEST_F(LogReaderTest, TheMetricsListenerOutOfDescriptorsIsLoggedOnceToo) {
    const int metrics_port = free_port();
    Velkor velkor(dir_.path(), redis_.url(), {"--metrics-port", std::to_string(metrics_port)});
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    // One scrape first, as the readiness probe does for the API port: the sanitizer build checks
    // each dynamic type the first time it meets it with a pipe of its own, and a pipe cannot be
    // made with the descriptors gone, so a first accept under the squeeze would look like a fault.
    ASSERT_EQ(http_request(metrics_port, "GET", "/metrics").status, 200);
    const pid_t pid = velkor.process().pid();
    rlimit old = leave_two_descriptors(pid);

    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        int fd = connect_loopback(metrics_port);
        if (fd >= 0) {
            clients.push_back(fd);
        }
    }
    std::this_thread::sleep_for(1500ms);  // the accept loop retries every 100 ms meanwhile
    EXPECT_EQ(velkor.log_lines("metrics accept failed").size(), 1u) << velkor.log();

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    for (int fd : clients) {
        ::close(fd);
    }
    for (int i = 0; i < 100 && velkor.log_lines("metrics accepting again after").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(velkor.log_lines("metrics accept failed").size(), 1u);
    EXPECT_EQ(velkor.log_lines("metrics accepting again after").size(), 1u) << velkor.log();
    // The closed connections are taken from the backlog and let go: a scrape gets through.
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = http_request(metrics_port, "GET", "/metrics").status;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
}

// One service with short time limits for every test of the suite.
class TimeLimitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        redis_ = std::make_unique<RedisServer>(dir_->path());
        metrics_port_ = free_port();
        velkor_ = std::make_unique<Velkor>(dir_->path(),
                                           redis_->url(),
                                           std::vector<std::string>{"--request-timeout",
                                                                    "0.5",
                                                                    "--idle-timeout",
                                                                    "0.5",
                                                                    "--metrics-port",
                                                                    std::to_string(metrics_port_)});
        ASSERT_TRUE(velkor_->wait_ready()) << velkor_->log();
    }
    static void TearDownTestSuite() {
        velkor_.reset();
        redis_.reset();
        dir_.reset();
    }
    static int port() { return velkor_->port(); }

    static int metrics_port_;
    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<RedisServer> redis_;
    static std::unique_ptr<Velkor> velkor_;
};
std::unique_ptr<TempDir> TimeLimitTest::dir_;
std::unique_ptr<RedisServer> TimeLimitTest::redis_;
std::unique_ptr<Velkor> TimeLimitTest::velkor_;
int TimeLimitTest::metrics_port_ = 0;

TEST_F(TimeLimitTest, ARequestThatDoesNotArriveInTimeIsClosed) {
    const std::string heartbeat_head =
        "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string sent;
        const char* answer;  // how the answer starts; empty: closed without one
    };
    const Case cases[] = {
        {"nothing sent", "", ""},
        {"header stopped half-way", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 408"},
        {"body shorter than its length",
         heartbeat_head + "Content-Length: 100\r\n\r\n{\"entity_type\":",
         "HTTP/1.1 408"},
        {"chunked body without its end",
         heartbeat_head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n",
         "HTTP/1.1 408"},
    };
    for (const auto& c : cases) {
        int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        auto start = Clock::now();
        ASSERT_TRUE(send_all(fd, c.sent));
        auto reply = receive(fd, 10s);
        EXPECT_LT(Clock::now() - start, 5s) << c.name;
        EXPECT_TRUE(reply.starts_with(c.answer)) << c.name << ": " << reply;
        if (*c.answer == '\0') {
            EXPECT_EQ(reply, "") << c.name;
        }
        ::close(fd);
    }
}

// A scraper's connection has the API's limits: one that sends nothing, half a request, or nothing
// more after a scrape is closed.
TEST_F(TimeLimitTest, TheMetricsPortHasTheSameLimits) {
    const char* scrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"header stopped half-way", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"idle after a scrape", scrape},
    };
    for (const auto& c : cases) {
        int fd = connect_loopback(metrics_port_);
        ASSERT_GE(fd, 0);
        auto start = Clock::now();
        ASSERT_TRUE(send_all(fd, c.sent));
        if (c.sent == scrape) {
            auto answer = receive(fd, 5s, "# EOF");
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 100);
            receive(fd, 100ms);
        }
        EXPECT_TRUE(closed_by_server(fd, 5000ms)) << c.name;
        EXPECT_LT(Clock::now() - start, 5s) << c.name;
        ::close(fd);
    }
}

// The value of a sample of `velkor_http_requests_total` in one scrape; 0 when it is not there.
double requests_counted(int metrics_port, std::string_view route, std::string_view code) {
    auto text = http_request(metrics_port, "GET", "/metrics").body;
    std::istringstream lines(text);
    std::string line;
    const auto route_label = fmt::format("route=\"{}\"", route);
    const auto code_label = fmt::format("code=\"{}\"", code);
    while (std::getline(lines, line)) {
        if (line.starts_with("velkor_http_requests_total{") &&
            line.find(route_label) != std::string::npos &&
            line.find(code_label) != std::string::npos) {
            return std::stod(line.substr(line.rfind(' ') + 1));
        }
    }
    return 0;
}

TEST_F(TimeLimitTest, RequestsAnswered408AreCounted) {
    const std::string heartbeat_head =
        "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string sent;
        const char* route;  // the label it is counted under
    };
    const Case cases[] = {
        {"header stopped half-way", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "unmatched"},
        {"body shorter than its length",
         heartbeat_head + "Content-Length: 100\r\n\r\n{\"entity_type\":",
         "/heartbeat"},
    };
    for (const auto& c : cases) {
        double before = requests_counted(metrics_port_, c.route, "408");
        int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.sent));
        auto reply = receive(fd, 10s);
        ::close(fd);
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 408")) << c.name << ": " << reply;
        EXPECT_EQ(requests_counted(metrics_port_, c.route, "408") - before, 1) << c.name;
    }
}

TEST_F(TimeLimitTest, TheLimitCoversTheWholeRequestNotEachRead) {
    // One byte every 100 ms keeps every read short; the request as a whole still runs out.
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    request.append(60, 'a');
    auto start = Clock::now();
    std::string reply;
    for (char c : request) {
        if (!send_all(fd, std::string_view(&c, 1))) {
            break;
        }
        reply += receive(fd, 100ms);
        if (!reply.empty()) {
            break;
        }
    }
    reply += receive(fd, 5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408")) << reply;
    EXPECT_LT(Clock::now() - start, 3s);
    ::close(fd);
}

TEST_F(TimeLimitTest, AnIdleKeptAliveConnectionIsClosed) {
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto answer = receive(fd, 5s, "\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // The body is short; what is left of it may come first.
    receive(fd, 100ms);
    EXPECT_TRUE(closed_by_server(fd, 5000ms));
    ::close(fd);
}

// Unequal limits: whichever limit is running, the shorter one is not held up by the longer one
// set before it on the same connection.
TEST(UnequalTimeLimitTest, EachLimitEndsOnTimeAfterTheOther) {
    struct Case {
        const char* name;
        const char* request_timeout;
        const char* idle_timeout;
        bool half_request_after_answer;  // else: stay idle after the answer
        const char* answer;              // how the answer to the half request starts
    };
    const Case cases[] = {
        {"short request limit after a long idle one", "0.5", "30", true, "HTTP/1.1 408"},
        {"short idle limit after a long request one", "30", "0.5", false, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RedisServer redis(dir.path());
        Velkor velkor(dir.path(),
                      redis.url(),
                      {"--request-timeout", c.request_timeout, "--idle-timeout", c.idle_timeout});
        ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
        int fd = connect_loopback(velkor.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        auto answer = receive(fd, 5s, "\r\n\r\n");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.name << ": " << answer;
        receive(fd, 100ms);
        auto start = Clock::now();
        if (c.half_request_after_answer) {
            // Idle for longer than the request limit first, so that the watchdog has been
            // waiting for the idle limit when the request starts.
            std::this_thread::sleep_for(1s);
            start = Clock::now();
            ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
            auto reply = receive(fd, 10s);
            EXPECT_TRUE(reply.starts_with(c.answer)) << c.name << ": " << reply;
        } else {
            EXPECT_TRUE(closed_by_server(fd, 10000ms)) << c.name;
        }
        EXPECT_LT(Clock::now() - start, 5s) << c.name;
        ::close(fd);
    }
}

// Header fields are kept in a small room per connection that is reused for every request; a
// header larger than the room, or one of many fields, is read whole, and the next request on
// the connection starts afresh.
TEST_F(TimeLimitTest, HeadersLargerThanTheirRoomAreReadOnAKeptConnection) {
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    }
    const std::string requests =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n" +
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many + "\r\n" +
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, requests));
    auto replies = receive(fd, 5s);
    ::close(fd);
    std::size_t answered = 0;
    for (auto at = replies.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = replies.find("HTTP/1.1 200 OK\r\n", at + 1)) {
        ++answered;
    }
    EXPECT_EQ(answered, 3u) << replies;
    EXPECT_NE(replies.rfind("Connection: close\r\n"), std::string::npos) << replies;
}

TEST_F(TimeLimitTest, ALineOverTheBufferLimitIsRefused) {
    const std::string head =
        "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    std::string huge(100 * 1024, 'e');
    const std::string cases[] = {
        // A chunk line carrying 100 KiB of extensions.
        head + "Transfer-Encoding: chunked\r\n\r\n2;x=" + huge + "\r\n{}\r\n0\r\n\r\n",
        // A header line of 100 KiB.
        head + "X-Big: " + huge + "\r\nContent-Length: 2\r\n\r\n{}",
    };
    for (const auto& bytes : cases) {
        int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        send_all(fd, bytes);
        auto reply = receive(fd, 5s);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply.substr(0, 200);
        ::close(fd);
    }
    // GET / ignores a body, but not a chunk line it cannot hold.
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    send_all(fd,
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" + huge +
                 "\r\n{}\r\n0\r\n\r\n");
    auto reply = receive(fd, 5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply.substr(0, 200);
    ::close(fd);
}

TEST_F(TimeLimitTest, BodiesWithManyMembersAndBadBytesAreAnsweredPromptly) {
    // 130,000 distinct top-level members in just under 1 MiB.
    const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string body = R"({"entity_type":"a","entity_id":"b")";
    for (int i = 0; i < 130000; ++i) {
        body += ",\"";
        body += digits[i % 62];
        body += digits[i / 62 % 62];
        body += digits[i / (62 * 62)];
        body += "\":0";
    }
    body += "}";
    ASSERT_LT(body.size(), 1024u * 1024u);
    auto start = Clock::now();
    auto reply = post_json(port(), "/heartbeat", body);
    EXPECT_NE(reply.status, 0);
    EXPECT_NE(reply.status, 413);
    // A hang check, not a speed figure: the quadratic check took tens of seconds here.
    EXPECT_LT(Clock::now() - start, 10s);

    // The parser's detail quotes the bytes it read; the answer stays UTF-8.
    auto bad = post_json(port(), "/heartbeat", "{\"entity_type\":\"\xff\xfe\x80");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("\xef\xbf\xbd"), std::string::npos) << bad.body;
    EXPECT_TRUE(util::is_valid_utf8(bad.body)) << bad.body;
}

class StopTest : public ::testing::Test {
protected:
    TempDir dir_;
    RedisServer redis_{dir_.path()};
};

TEST_F(StopTest, TermAnswersWhatWasReadClosesIdleConnectionsAndExitsZero) {
    Velkor velkor(dir_.path(), redis_.url());
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();

    int idle = connect_loopback(velkor.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(send_all(idle, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(receive(idle, 5s, "\r\n\r\n").starts_with("HTTP/1.1 200"));
    receive(idle, 100ms);

    // A request still being sent when the signal comes.
    const std::string body =
        R"({"entity_type":"agent","entity_id":"slow","name":"slow","ip":"127.0.0.1"})";
    int busy = connect_loopback(velkor.port());
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(send_all(busy,
                         "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
    std::this_thread::sleep_for(200ms);
    velkor.process().kill(SIGTERM);

    EXPECT_TRUE(closed_by_server(idle, 5000ms));
    // No longer accepting.
    auto refused_by = Clock::now() + 5s;
    int late = -1;
    while (Clock::now() < refused_by && (late = connect_loopback(velkor.port())) >= 0) {
        ::close(late);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(late, 0);
    EXPECT_TRUE(velkor.process().running());

    ASSERT_TRUE(send_all(busy, body.substr(10)));
    auto reply = receive(busy, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    ::close(busy);
    ::close(idle);

    EXPECT_EQ(velkor.process().wait_exit(10s), 0) << velkor.log();
    EXPECT_EQ(velkor.log_lines("Received SIGTERM").size(), 1u) << velkor.log();
    auto stopped = velkor.log_lines("Server stopped");
    ASSERT_EQ(stopped.size(), 1u) << velkor.log();
    EXPECT_NE(stopped[0].find(" INFO velkor: Server stopped: every request read was answered"),
              std::string::npos);
}

// Requests on every thread, a listing among them, still wait for a stopped Redis when the drain
// time runs out: the run ends all the same, and cleanly, although what they hold belongs to
// several threads at once.
TEST_F(StopTest, ADrainThatRunsOutWithRequestsWaitingOnEveryThreadExitsZero) {
    Velkor velkor(dir_.path(), redis_.url(), {"--threads", "3", "--request-timeout", "1"});
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    RedisClient seed(redis_.port());
    auto info = std::get<redis::BulkString>(seed.command({"INFO", "server"}).value).bytes;
    auto at = info.find("process_id:");
    ASSERT_NE(at, std::string::npos);
    pid_t redis_pid = std::stoi(info.substr(at + 11));
    ASSERT_GT(redis_pid, 1);
    ASSERT_EQ(::kill(redis_pid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{redis_pid};

    const std::string heartbeat = R"({"entity_type":"agent","entity_id":"w"})";
    std::vector<int> waiting;
    for (int i = 0; i < 7; ++i) {
        bool listing = i == 3;
        std::string body = listing ? "{}" : heartbeat;
        int fd = connect_loopback(velkor.port());
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
        ASSERT_TRUE(send_all(fd,
                             std::string(listing ? "POST /query" : "POST /heartbeat") +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    std::this_thread::sleep_for(300ms);
    velkor.process().kill(SIGTERM);
    EXPECT_EQ(velkor.process().wait_exit(10s), 0) << velkor.log();
    EXPECT_EQ(velkor.log_lines("the drain time ran out with 7 connections still open").size(), 1u)
        << velkor.log();
    for (int fd : waiting) {
        ::close(fd);
    }
}

TEST_F(StopTest, ASecondSignalEndsAtOnce) {
    Velkor velkor(dir_.path(), redis_.url());
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    int busy = connect_loopback(velkor.port());
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(send_all(busy, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::this_thread::sleep_for(100ms);
    velkor.process().kill(SIGINT);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(velkor.process().running());  // waiting for the request, up to 30 s
    velkor.process().kill(SIGINT);
    EXPECT_EQ(velkor.process().wait_exit(5s), -1);
    EXPECT_EQ(velkor.log_lines("Received SIGINT").size(), 1u) << velkor.log();
    ::close(busy);
}

// Idle connections to the metrics port hold a few descriptors at most: past a small number, one is
// closed as soon as it is accepted, and the API goes on answering.
TEST(MetricsListenerCap, OnlyAFewScrapersAtOnce) {
    TempDir dir;
    RedisServer redis(dir.path());
    const int metrics_port = free_port();
    Velkor velkor(dir.path(), redis.url(), {"--metrics-port", std::to_string(metrics_port)});
    ASSERT_TRUE(velkor.wait_ready()) << velkor.log();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_loopback(metrics_port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::size_t closed = 0;
    for (int fd : idle) {
        closed += closed_by_server(fd, 300ms) ? 1 : 0;
    }
    EXPECT_EQ(closed, 40u - 16u);
    EXPECT_EQ(http_request(velkor.port(), "GET", "/").status, 200);
    for (int fd : idle) {
        ::close(fd);
    }
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = http_request(metrics_port, "GET", "/metrics").status;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace velkor::testing
