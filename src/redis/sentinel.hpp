#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "redis/client_stats.hpp"
#include "redis/resp.hpp"
#include "redis/sentinel_options.hpp"

namespace velkor::redis {

namespace net = boost::asio;

// Finding the master through Sentinels, as Redis documents it for clients.
//
// A new data connection asks for the master's address before it connects (resolve, then
// connect): the Sentinels are tried in order, each with a short connect limit, with
// `SENTINEL get-master-addr-by-name`; the one that answers moves to the front, and
// `SENTINEL sentinels` adds the Sentinels the list did not know. Every new connection asks
// again, never reusing an address that a failed connection was made to: connections are few
// and long-lived, so the extra round trip costs nothing on the request path. The connection
// then checks with ROLE, in its handshake, that the address is a master.
//
// One subscriber per process listens for `+switch-master`, so that a failover is followed at
// once: every client registered with `watch` is told, and drops the connections made to the old
// master (an operation in flight on one fails, it is never replayed).
//
// Shared by the clients of every thread: its state is behind a mutex never held across a wait.
// Sentinels are reached over plain TCP, whatever the data nodes use.

/// The master at one moment. `generation` grows each time the master's address changes, so
/// that a connection can tell whether it was made to the current one.
struct MasterAddress {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t generation = 0;
    SentinelAddress named_by;  // the Sentinel that answered
};

/// What a Sentinel's `get-master-addr-by-name` reply says: the address, nothing when the
/// Sentinel does not know the name, or why the reply makes no sense.
RedisResult<std::optional<SentinelAddress>> read_master_addr(RespValue reply);
/// The Sentinels a `SENTINEL sentinels` reply names (entries without ip and port are skipped).
std::vector<SentinelAddress> read_sentinel_list(RespValue reply);
/// Whether a ROLE reply says master; why not otherwise.
RedisResult<void> check_master_role(const RespValue& reply);
/// A reply that shows the connection is not to a master that serves writes (READONLY, LOADING,
/// MASTERDOWN).
bool is_not_master_reply(const RespValue& reply);

using Executor = net::io_context::executor_type;

class Sentinel : public std::enable_shared_from_this<Sentinel> {
public:
    using Duration = std::chrono::steady_clock::duration;
    /// Told once per change of master, with "host:port".
    using SwitchListener =
        std::function<void(const std::string& master, const std::string& address)>;

    Sentinel(SentinelOptions options, SwitchListener on_switch = {});

    /// The master's address as the Sentinels say it now; or why none could say, naming the
    /// Sentinels tried. Each Sentinel gets at most min(`timeout`, 1 s).
    net::awaitable<RedisResult<MasterAddress>> master(Executor ex, Duration timeout);

    /// `sentinel` named a server that is not a master: it is asked last from now on.
    void distrust(const SentinelAddress& sentinel);

    /// The generation of the master last seen.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    /// The master last seen, if any.
    std::optional<MasterAddress> current() const;
    const std::string& master_name() const { return options_.master; }

    /// `on_change` is called (from any thread) whenever the master changes.
    void watch(std::function<void()> on_change);

    /// Listens for `+switch-master` on one Sentinel at a time, on the caller's executor, until
    /// `stop`.
    net::awaitable<void> listen(Executor ex);
    void stop();

    /// Counts master switches into `stats` (the data clients' counters).
    void count_switches_in(std::shared_ptr<ClientStats> stats) { stats_ = std::move(stats); }

private:
    /// The master's address as one Sentinel says it; the Sentinels it knows are added to the list.
    net::awaitable<RedisResult<SentinelAddress>> ask(Executor ex,
                                                     SentinelAddress sentinel,
                                                     Duration timeout);
    net::awaitable<void> listen_once(Executor ex, SentinelAddress sentinel);
    void learn(const std::vector<SentinelAddress>& known);
    /// Takes `address` as the master; a change counts as a switch.
    MasterAddress adopt(const SentinelAddress& address, const SentinelAddress* answered);
    std::vector<SentinelAddress> sentinels() const;

    SentinelOptions options_;
    SwitchListener on_switch_;
    std::shared_ptr<ClientStats> stats_;

    mutable std::mutex mutex_;
    std::optional<SentinelAddress> master_;
    std::vector<std::function<void()>> watchers_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> stopped_{false};
    std::function<void()> close_listener_;  // closes the subscriber's socket
};

}  // namespace velkor::redis
