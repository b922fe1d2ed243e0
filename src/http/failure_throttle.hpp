#pragma once

#include <chrono>
#include <cstdint>

namespace velkor::http {

/// Decides which of a run of repeated failures are logged: the first at once, then at most one
/// line per interval that counts the failures since the previous line. Without it, an accept
/// loop out of descriptors writes a line every time it retries.
class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit FailureThrottle(Clock::duration interval) : interval_(interval) {}

    /// A failure at `now`. Returns how many failures the line to log now covers, or 0 when
    /// this one is only counted.
    std::uint64_t failed(Clock::time_point now) {
        ++unreported_;
        if (in_run_ && now - last_line_ < interval_) {
            return 0;
        }
        in_run_ = true;
        last_line_ = now;
        auto covered = unreported_;
        unreported_ = 0;
        return covered;
    }

    /// A success ends the run. Returns the failures counted but not logged yet.
    std::uint64_t succeeded() {
        in_run_ = false;
        auto left = unreported_;
        unreported_ = 0;
        return left;
    }

private:
    Clock::duration interval_;
    Clock::time_point last_line_{};
    std::uint64_t unreported_ = 0;
    bool in_run_ = false;
};

}  // namespace velkor::http
