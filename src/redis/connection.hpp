#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "redis/redis_url.hpp"
#include "redis/request.hpp"
#include "redis/resp.hpp"
#include "redis/stream.hpp"

namespace velkor::redis {

/// The executor the client runs on: an `io_context` run by one thread (the server runs one per
/// thread), so the client's state needs no strand or lock. A concrete type rather than
/// `any_io_executor`, so that copying it on the request path allocates nothing.
using Executor = net::io_context::executor_type;

/// Whether Redis answers, as the client's connections find out: a connection that dies (it
/// could not connect, timed out, lost its socket, was refused at the handshake) marks Redis
/// down, and the next reply on any connection marks it up again. Only the changes are reported,
/// through `on_change`, so a caller can log an outage once rather than once per request. The
/// hot path reads one relaxed flag per reply.
class Reachability {
public:
    using Clock = std::chrono::steady_clock;
    /// `up` is the new state; `cause` says why Redis went down (empty when it came back);
    /// `outage` is how long it was down (zero when it went down).
    using Listener = std::function<void(bool up, const RedisError* cause, Clock::duration outage)>;

    explicit Reachability(Listener on_change = {}) : on_change_(std::move(on_change)) {}

    bool up() const { return up_.load(std::memory_order_relaxed); }

    void failed(const RedisError& cause) {
        if (!up_.load(std::memory_order_relaxed)) {
            return;
        }
        bool expected = true;
        if (up_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
            down_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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

/// Counters of the Redis client, shared by its connections; read them from any thread. They are
/// the figures an exporter needs: command outcomes, round trips, connection states, waiters and
/// time-outs.
struct ClientStats {
    std::atomic<std::uint64_t> commands_sent{0};
    std::atomic<std::uint64_t> replies{0};          // including error replies
    std::atomic<std::uint64_t> error_replies{0};    // the server answered with an error
    std::atomic<std::uint64_t> commands_failed{0};  // lost to I/O, protocol errors or time-outs
    std::atomic<std::uint64_t> timeouts{0};         // connections dropped for a late reply
    std::atomic<std::uint64_t> writes{0};           // batches written (one write call each)
    std::atomic<std::uint64_t> requests_done{0};    // requests answered in full ...
    std::atomic<std::uint64_t> round_trip_ns{0};    // ... and their summed submit-to-reply time
    std::atomic<std::uint64_t> connects{0};
    std::atomic<std::uint64_t> connect_failures{0};
    std::atomic<std::int64_t> connections_open{0};
    std::atomic<std::int64_t> connections_connecting{0};
    std::atomic<std::int64_t> waiting_for_connection{0};
    std::atomic<std::int64_t> requests_in_flight{0};
    /// Set once, before the first connection opens.
    std::shared_ptr<Reachability> reachability = std::make_shared<Reachability>();
};

/// A suspended operation and the executor it resumes on.
template <class Handler>
struct Waiter {
    net::any_io_executor ex;
    Handler handler;
};

/// One pipelined Redis connection. Requests of any number of operations are queued, written
/// together and answered in order: the n-th reply belongs to the n-th command written. It is
/// used only from the thread that runs its executor.
///
/// Every wait is bounded by the time limit: connecting plus the handshake, and, while anything
/// is waiting, the time since the last reply arrived (so a long batch that keeps answering is
/// not cut off, while a silent server is). When the limit passes, or on an I/O or protocol
/// error, the connection is dead: every waiting request fails, nothing still queued is written,
/// and it is never used again (its replies could no longer be matched).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Replies = std::vector<RespValue>;
    using Duration = std::chrono::steady_clock::duration;
    enum class State { Connecting, Open, Dead };
    /// `Together`: whatever is queued goes out in the next write. `OneAtATime`: a request is
    /// written only once every reply of the one before is in. Redis runs every command a
    /// connection has sent before it serves another client, so a connection that carries
    /// long commands (KEYS over 100,000 keys takes about 40 ms) holds them back one by one,
    /// and the heartbeats on other connections wait for one of them at most, not for all.
    enum class Writes { Together, OneAtATime };

    Connection(Executor ex,
               RedisUrl url,
               Duration timeout,
               StreamFactory streams,
               std::shared_ptr<ClientStats> stats,
               std::shared_ptr<metrics::Metrics> metrics = nullptr,
               Writes writes = Writes::Together);
    ~Connection();

    /// Starts connecting (TCP, then AUTH/SELECT as the URL asks).
    void start();
    /// Waits until the connection is open, or says why it could not be opened.
    net::awaitable<RedisResult<void>> ready();

    /// Sends every command of the request, behind whatever is queued, and returns their replies
    /// in order. An error reply of the server is a reply; a dead connection is an error.
    net::awaitable<RedisResult<Replies>> exec(Request request);

    /// Drops the connection: everything waiting fails with `error`.
    void fail(RedisError error);

    State state() const { return state_.load(std::memory_order_acquire); }

private:
    using ReplyHandler = net::any_completion_handler<void(RedisResult<Replies>)>;
    using ReadyHandler = net::any_completion_handler<void(RedisResult<void>)>;
    using ReplyWaiter = Waiter<ReplyHandler>;
    using ReadyWaiter = Waiter<ReadyHandler>;
    using Clock = std::chrono::steady_clock;

    struct Entry {
        ReplyWaiter handler;
        std::size_t expected;
        Replies replies;
        Clock::time_point submitted;
    };

    net::awaitable<void> run();
    net::awaitable<void> read_loop();
    net::awaitable<void> write_loop();
    void submit(Request request, ReplyWaiter handler);
    void start_writer();
    void take_reply(RespValue reply);
    void arm_watchdog();
    void on_watchdog();
    void fail_now(RedisError error, metrics::RedisOutcome outcome = metrics::RedisOutcome::Failed);
    void set_state(State next);
    RedisError timeout_error() const;

    Executor ex_;
    RedisUrl url_;
    Duration timeout_;
    StreamFactory streams_;
    std::shared_ptr<ClientStats> stats_;
    std::shared_ptr<metrics::Metrics> metrics_;  // none when metrics are off

    std::atomic<State> state_{State::Connecting};
    std::unique_ptr<Stream> stream_;
    resp::Parser parser_;
    std::deque<Entry> entries_;            // written or queued, in command order
    std::vector<Request::Payload> queue_;  // payloads not yet handed to a write
    bool writing_ = false;
    Writes writes_;
    std::size_t unanswered_ = 0;  // requests written whose replies are not all in
    std::vector<ReadyWaiter> ready_waiters_;
    RedisError dead_error_{RedisError::Kind::Io, "connection is closed"};

    net::steady_timer timer_;
    bool timer_armed_ = false;
    Clock::time_point deadline_;
};

}  // namespace velkor::redis
