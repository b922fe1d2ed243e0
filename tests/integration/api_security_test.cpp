// The API's own protection: HTTPS, client certificates, bearer tokens and their reload on SIGHUP,
// against the real binary and a real redis-server on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

// Waits until the log holds a line with `needle`.
bool wait_for_line(const Velkor& service, const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!service.log_lines(needle).empty()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ApiSecurity, SighupWithNothingToReloadKeepsServing) {
    TempDir dir;
    RedisServer redis(dir.path());
    Velkor service(dir.path(), redis.url());
    ASSERT_TRUE(service.wait_ready()) << service.log();
    service.process().kill(SIGHUP);
    ASSERT_TRUE(wait_for_line(service, "Received SIGHUP: nothing reloaded")) << service.log();
    EXPECT_TRUE(service.process().running());
    EXPECT_EQ(http_request(service.port(), "GET", "/").status, 200);
}

}  // namespace
}  // namespace velkor::testing
