#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/observer.hpp"

namespace velkor::metrics {

using RedisOutcome = redis::CommandOutcome;

/// The Redis client's connections and waiting operations at one moment.
struct RedisPoolState {
    std::size_t connecting = 0;         // being opened (TCP, TLS, handshake)
    std::size_t open = 0;               // open and carrying requests
    std::size_t waiting = 0;            // operations waiting for a connection to open
    std::size_t in_flight = 0;          // requests written or queued, not yet answered
    bool up = true;                     // the last connection event was a reply, not a failure
    std::uint64_t timeouts = 0;         // waits that ran out of time, since the start
    std::uint64_t master_switches = 0;  // new masters followed (with Sentinels), since the start
};

/// The service's Prometheus registry: every metric family, created once at start-up, and the
/// text exposition of them all. Safe to use from every thread. The recording calls are the hot
/// path: each one adds to cells that belong to the calling thread, found by index (never by label
/// text), so threads never contend; a scrape adds the cells up.
class Metrics final : public redis::ClientObserver {
public:
    /// `routes` are the route table's patterns, in table order; requests are recorded by index
    /// into it, and `unmatched_route()` stands for every path the table does not know.
    explicit Metrics(const std::vector<std::string_view>& routes);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    /// The label for paths outside the route table, so that clients cannot grow the label set.
    static constexpr std::string_view kUnmatchedRoute = "unmatched";
    std::size_t unmatched_route() const { return routes_; }

    // HTTP
    void request_done(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed);
    void connection_opened();
    void connection_closed();
    void tls_handshake_failed();

    // Redis client
    void command_done(RedisOutcome outcome, std::chrono::nanoseconds round_trip) override;
    /// Read at every scrape; the client's own counters stay the single source of truth (time-outs
    /// included, so that each is counted once).
    void sample_redis_pool(std::function<RedisPoolState()> source);

    // Registrations
    void agent_registered();
    void agent_cleaned_up();
    void revision_issued();

    /// Every family in the Prometheus text format 0.0.4, the process's own figures included.
    std::string scrape() const;

    /// The Content-Type of `scrape()`'s text.
    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

private:
    struct Impl;
    std::size_t routes_;
    std::unique_ptr<Impl> impl_;
};

/// Keeps the open-connections gauge right for as long as a connection is served, however its
/// coroutine ends. Does nothing without metrics.
class OpenConnection {
public:
    explicit OpenConnection(Metrics* m) : m_(m) {
        if (m_ != nullptr) {
            m_->connection_opened();
        }
    }
    ~OpenConnection() {
        if (m_ != nullptr) {
            m_->connection_closed();
        }
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

private:
    Metrics* m_;
};

}  // namespace velkor::metrics
