#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "redis/client_stats.hpp"
#include "redis/observer.hpp"
#include "redis/pipeline.hpp"
#include "redis/redis_url.hpp"
#include "redis/replica_rounds.hpp"
#include "redis/request.hpp"
#include "redis/resp.hpp"
#include "redis/sentinel.hpp"
#include "redis/stream.hpp"

namespace velkor::redis {

/// The executor the client runs on: an `io_context` run by one thread (the server runs one per
/// thread), so the client's state needs no strand or lock. A concrete type rather than
/// `any_io_executor`, so that copying it on the request path allocates nothing.
using Executor = net::io_context::executor_type;

/// A suspended operation and the executor it resumes on.
template <class Handler>
struct Waiter {
    net::any_io_executor ex;
    Handler handler;
};

/// One pipelined Redis connection: the socket, the time limit and the suspended operations around
/// a `Pipeline`, which queues the requests of any number of operations, gates the writes and
/// matches replies in order. It is used only from the thread that runs its executor.
///
/// Every wait is bounded by the time limit: connecting plus the handshake, and, while anything
/// is waiting, the time since Redis last sent anything (so a long batch or a long reply that
/// keeps arriving is not cut off, while a silent server is). When the limit passes, or on an I/O or
/// protocol error, the connection is dead: every waiting request fails, nothing still queued is
/// written, and it is never used again (its replies could no longer be matched).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Replies = std::vector<RespValue>;
    using Duration = std::chrono::steady_clock::duration;
    enum class State { Connecting, Open, Dead };

    Connection(Executor ex,
               RedisUrl url,
               Duration timeout,
               StreamFactory streams,
               std::shared_ptr<ClientStats> stats,
               std::shared_ptr<ClientObserver> observer = nullptr,
               Writes writes = Writes::Together);
    ~Connection();

    /// Connects to the master the Sentinels name rather than to the URL's host and port, and
    /// checks that it is one. Before `start`.
    void follow(std::shared_ptr<Sentinel> sentinel) { sentinel_ = std::move(sentinel); }
    /// The Sentinels' master generation this connection was made to (0 before it is known).
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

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
    const Executor& executor() const { return ex_; }
    /// The replica acknowledgements asked for on this connection.
    ReplicaRounds& replica_rounds() { return replica_rounds_; }

private:
    using ReplyHandler = net::any_completion_handler<void(RedisResult<Replies>)>;
    using ReadyHandler = net::any_completion_handler<void(RedisResult<void>)>;
    using ReplyWaiter = Waiter<ReplyHandler>;
    using ReadyWaiter = Waiter<ReadyHandler>;
    using Clock = std::chrono::steady_clock;

    net::awaitable<void> run();
    net::awaitable<bool> connect();
    net::awaitable<bool> handshake();
    /// With Sentinels: the first reply saying this is no longer a writable master, if any.
    const std::string* not_master(const std::vector<Pipeline<ReplyWaiter>::Done>& done) const;
    net::awaitable<void> read_loop();
    net::awaitable<void> write_loop();
    void submit(Request request, ReplyWaiter handler);
    void start_writer();
    void finish(std::vector<Pipeline<ReplyWaiter>::Done>& done);
    void arm_watchdog();
    void on_watchdog();
    /// Ends the connection. `outage`: the failure shows that Redis does not answer (rather than
    /// the client closing it, or Redis closing it while nothing waited).
    void fail_now(RedisError error,
                  bool outage = true,
                  CommandOutcome outcome = CommandOutcome::Failed);
    void set_state(State next);
    RedisError timeout_error() const;

    Executor ex_;
    RedisUrl url_;
    Duration timeout_;
    StreamFactory streams_;
    std::shared_ptr<ClientStats> stats_;
    std::shared_ptr<ClientObserver> observer_;  // none when nobody listens
    std::shared_ptr<Sentinel> sentinel_;        // none without Sentinels
    std::atomic<std::uint64_t> generation_{0};
    SentinelAddress named_by_;  // the Sentinel that named the address

    std::atomic<State> state_{State::Connecting};
    std::unique_ptr<Stream> stream_;
    Pipeline<ReplyWaiter> pipeline_;
    bool writing_ = false;  // a write loop runs
    std::vector<ReadyWaiter> ready_waiters_;
    RedisError dead_error_{RedisError::Kind::Io, "connection is closed"};

    net::steady_timer timer_;
    bool timer_armed_ = false;
    Clock::time_point deadline_;

    ReplicaRounds replica_rounds_;
};

}  // namespace velkor::redis
