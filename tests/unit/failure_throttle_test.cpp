#include "http/failure_throttle.hpp"

#include <gtest/gtest.h>

namespace velkor::http {
namespace {

using namespace std::chrono_literals;

TEST(FailureThrottle, FirstFailureThenOneLinePerIntervalWithACount) {
    FailureThrottle throttle(60s);
    FailureThrottle::Clock::time_point t0{};
    EXPECT_EQ(throttle.failed(t0 + 1s), 1u);
    // Ten retries a second for a minute: all counted, none logged.
    std::uint64_t logged = 0;
    for (int i = 1; i < 600; ++i) {
        logged += throttle.failed(t0 + 1s + i * 100ms);
    }
    EXPECT_EQ(logged, 0u);
    EXPECT_EQ(throttle.failed(t0 + 61s), 600u);
    EXPECT_EQ(throttle.failed(t0 + 62s), 0u);
    // A success ends the run and hands over what was not logged; the next failure is new.
    EXPECT_EQ(throttle.succeeded(), 1u);
    EXPECT_EQ(throttle.succeeded(), 0u);
    EXPECT_EQ(throttle.failed(t0 + 63s), 1u);
}

}  // namespace
}  // namespace velkor::http
