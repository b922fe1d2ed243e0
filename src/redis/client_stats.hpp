#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "redis/redis_error.hpp"

namespace velkor::redis {

/// Whether Redis answers, as the client's connections find out: a connection that dies while
/// something waits on it (it could not connect, timed out, lost its socket with requests
/// unanswered, was refused at the handshake) marks Redis down, and the next reply on any
/// connection marks it up again. A connection closed by the client itself (at the end of a run)
/// or by Redis while nothing waited on it (an idle time-out) is no sign of an outage. Only the
/// changes are reported, through `on_change`, so a caller can log an outage once rather than once
/// per request. The hot path reads one relaxed flag per reply.
class Reachability {
public:
    using Clock = std::chrono::steady_clock;
    /// `up` is the new state; `cause` says why Redis went down (empty when it came back);
    /// `outage` is how long it was down, from the first request left unanswered (zero when it
    /// went down).
    using Listener = std::function<void(bool up, const RedisError* cause, Clock::duration outage)>;

    explicit Reachability(Listener on_change = {}) : on_change_(std::move(on_change)) {}

    bool up() const { return up_.load(std::memory_order_relaxed); }

    /// Redis did not answer: nothing came back since `silent_since` (when the connection attempt
    /// began, or the first request still unanswered went out), which is when the outage began.
    void failed(const RedisError& cause, Clock::time_point silent_since) {
        if (!up_.load(std::memory_order_relaxed)) {
            return;
        }
        bool expected = true;
        if (up_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
            down_since_.store(silent_since.time_since_epoch().count(), std::memory_order_relaxed);
            if (on_change_) {
                on_change_(false, &cause, Clock::duration::zero());
            }
        }
    }

    void answered() {
        if (up_.load(std::memory_order_relaxed)) {
            return;
        }
        bool expected = false;
        if (up_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            auto since =
                Clock::time_point(Clock::duration(down_since_.load(std::memory_order_relaxed)));
            if (on_change_) {
                on_change_(true, nullptr, Clock::now() - since);
            }
        }
    }

private:
    std::atomic<bool> up_{true};
    std::atomic<Clock::rep> down_since_{0};
    Listener on_change_;
};

/// Counters of the Redis client, shared by its connections; read them from any thread: the
/// figures an exporter samples and the tests check.
struct ClientStats {
    explicit ClientStats(Reachability::Listener on_reachability = {})
        : reachability(std::move(on_reachability)) {}

    std::atomic<std::uint64_t> commands_sent{0};
    std::atomic<std::uint64_t> writes{0};    // batches written (one write call each)
    std::atomic<std::uint64_t> timeouts{0};  // waits that ran out of time
    std::atomic<std::int64_t> connections_open{0};
    std::atomic<std::int64_t> connections_connecting{0};
    std::atomic<std::int64_t> waiting_for_connection{0};
    std::atomic<std::int64_t> requests_in_flight{0};
    Reachability reachability;
};

}  // namespace velkor::redis
