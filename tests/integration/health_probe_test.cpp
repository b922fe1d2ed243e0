// The health probe against small loopback servers, and the choice of the access host with a
// stand-in `hostname` program, in this process.

#include "cli/health_probe.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "net/outgoing_interface.hpp"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::check_health;

constexpr const char* kNon200 = "health check returned non-200 response";

// Accepts one connection, keeps what the client sent up to the end of its head, answers with
// `chunks` (a pause between them, so each arrives as a segment of its own), then waits for the
// client to hang up. Every step is bounded in time.
class OneShotServer {
public:
    explicit OneShotServer(std::vector<std::string> chunks)
        : thread_([this, chunks = std::move(chunks)] { serve(chunks); }) {}
    ~OneShotServer() { finish(); }
    OneShotServer(const OneShotServer&) = delete;
    OneShotServer& operator=(const OneShotServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
    /// What the client sent; valid once the server is done (after the probe returned).
    std::string request() {
        finish();
        return request_;
    }

private:
    void finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    static bool readable(int fd, std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

    void serve(const std::vector<std::string>& chunks) {
        if (!readable(listener_.fd(), 5s)) {
            return;
        }
        int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        char buf[1024];
        while (request_.find("\r\n\r\n") == std::string::npos && readable(fd, 2s)) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            request_.append(buf, static_cast<std::size_t>(n));
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(200ms);
            }
            ::send(fd, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL);
        }
        // Without an answer, hang up at once: that is the case under test.
        while (!chunks.empty() && readable(fd, 3s) && ::recv(fd, buf, sizeof(buf), 0) > 0) {
        }
        ::close(fd);
    }

    ListeningSocket listener_;
    std::string request_;
    std::thread thread_;
};

TEST(HealthProbe, JudgesOnlyTheStatusLineOfTheFirstSegment) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool healthy;
    };
    const Case cases[] = {
        {"200", {"HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\nVelkor Server Running"}, true},
        {"HTTP/1.0 200", {"HTTP/1.0 200 OK\r\n\r\n"}, true},
        {"exactly 12 bytes", {"HTTP/1.1 200"}, true},
        {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, false},
        {"500", {"HTTP/1.1 500 Internal Server Error\r\n\r\n"}, false},
        {"HTTP/2", {"HTTP/2 200\r\n\r\n"}, false},
        {"lower case", {"http/1.1 200 OK\r\n\r\n"}, false},
        {"first segment under 12 bytes", {"HTTP/1.1 20", "0 OK\r\n\r\n"}, false},
        {"not UTF-8", {"HTTP/1.1 200 \xff\xfe\r\n\r\n"}, false},
        {"closed without an answer", {}, false},
    };
    for (const auto& c : cases) {
        OneShotServer server(c.chunks);
        auto result = check_health(server.address(), 2s);
        if (c.healthy) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message, kNon200) << c.name;
        }
        EXPECT_EQ(server.request(), "GET / HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n")
            << c.name;
    }
}

TEST(HealthProbe, ASilentServerFailsWhenTheReadTimesOut) {
    ListeningSocket backlog_only;  // connections complete in the kernel; nobody answers
    auto begin = std::chrono::steady_clock::now();
    auto result = check_health("http://127.0.0.1:" + std::to_string(backlog_only.port()), 300ms);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
}

TEST(HealthProbe, AddressErrorsAndRefusedConnections) {
    const std::string dead = "127.0.0.1:" + std::to_string(free_port());
    struct Case {
        std::string address;
        std::string message;
    };
    const Case cases[] = {
        {"https://" + dead, "Connection refused"},
        {"http://127.0.0.1:3000/health", "invalid port value"},  // the path is read as port
        {"127.0.0.1:99999", "invalid port value"},
        {"127.0.0.1", "invalid socket address"},
        {dead, "Connection refused"},
        {"http://" + dead + "/", "Connection refused"},
    };
    for (const auto& c : cases) {
        auto result = check_health(c.address, 800ms);
        ASSERT_FALSE(result) << c.address;
        EXPECT_EQ(result.error().message, c.message) << c.address;
    }

    std::ostringstream down;
    cli::print_health(dead, down);
    EXPECT_EQ(down.str(), "health: down (Connection refused)\n");
    OneShotServer server({"HTTP/1.1 200 OK\r\n\r\n"});
    std::ostringstream ok;
    cli::print_health(server.address(), ok);
    EXPECT_EQ(ok.str(), "health: ok\n");
}

// Points PATH at a directory holding only a stand-in `hostname` for the life of the value.
class FakeHostname {
public:
    struct Answer {
        int exit_code;
        std::string out;
    };
    /// With no answers there is no `hostname` program at all.
    FakeHostname(std::optional<Answer> by_i, std::optional<Answer> by_big_i) {
        if (const char* path = std::getenv("PATH")) {
            old_path_ = path;
        }
        if (by_i && by_big_i) {
            std::ofstream script(dir_.path() / "hostname");
            script << "#!/bin/sh\n"
                   << "echo \"$1\" >> '" << calls_file().string() << "'\n"
                   << "case \"$1\" in\n"
                   << "  -i) printf '%s' '" << by_i->out << "'; exit " << by_i->exit_code << ";;\n"
                   << "  -I) printf '%s' '" << by_big_i->out << "'; exit " << by_big_i->exit_code
                   << ";;\n"
                   << "esac\nexit 2\n";
            script.close();
            fs::permissions(dir_.path() / "hostname", fs::perms::owner_all);
        }
        ::setenv("PATH", dir_.path().c_str(), 1);
    }
    ~FakeHostname() {
        if (old_path_) {
            ::setenv("PATH", old_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    FakeHostname(const FakeHostname&) = delete;
    FakeHostname& operator=(const FakeHostname&) = delete;

    /// The options it was called with, one per line.
    std::string calls() const {
        std::ifstream in(calls_file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    fs::path calls_file() const { return dir_.path() / "calls"; }
    TempDir dir_;
    std::optional<std::string> old_path_;
};

TEST(AccessHost, HealthHostThenBindHostThenHostnameThenTheOutgoingInterface) {
    // What the last sources give on this machine: connecting a UDP socket sends nothing.
    const std::string fallback =
        net::outgoing_interface_address(net::kProbeAddress, net::kProbePort).value_or("127.0.0.1");
    using Answer = FakeHostname::Answer;
    struct Case {
        const char* name;
        std::optional<Answer> by_i;
        std::optional<Answer> by_big_i;
        std::string expected;
        std::string calls;
    };
    const Case cases[] = {
        {"-i answers",
         Answer{0, "127.0.0.1 0.0.0.0 127.0.1.1\n"},
         Answer{0, "127.0.0.9"},
         "127.0.1.1",
         "-i\n"},
        {"-i has only loopback",
         Answer{0, "127.0.0.1\n"},
         Answer{0, "0.0.0.0  127.0.0.9 ::1 \n"},
         "127.0.0.9",
         "-i\n-I\n"},
        {"-i fails", Answer{1, "127.0.1.1"}, Answer{0, "::1\n"}, "::1", "-i\n-I\n"},
        {"both fail", Answer{1, "127.0.1.1"}, Answer{3, "127.0.0.9"}, fallback, "-i\n-I\n"},
        {"both empty", Answer{0, ""}, Answer{0, " \n"}, fallback, "-i\n-I\n"},
        {"no hostname program", std::nullopt, std::nullopt, fallback, ""},
    };
    for (const auto& c : cases) {
        FakeHostname hostname(c.by_i, c.by_big_i);
        EXPECT_EQ(cli::resolve_access_host("0.0.0.0", std::nullopt), c.expected) << c.name;
        EXPECT_EQ(hostname.calls(), c.calls) << c.name;
    }

    // Anything but 0.0.0.0, or a health host, is used as given without asking anyone.
    FakeHostname hostname(Answer{0, "127.0.1.1"}, Answer{0, "127.0.1.1"});
    EXPECT_EQ(cli::resolve_access_host("0.0.0.0", "localhost"), "localhost");
    EXPECT_EQ(cli::resolve_access_host("127.0.0.1", std::nullopt), "127.0.0.1");
    EXPECT_EQ(cli::resolve_access_host("::", std::nullopt), "::");
    EXPECT_EQ(cli::resolve_access_host("127.0.0.1", "127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(hostname.calls(), "");
}

}  // namespace
}  // namespace velkor::testing
