#include "redis/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/handshake.hpp"
#include "redis/sentinel.hpp"

namespace velkor::redis {

namespace {

// Replies are read in chunks of this size. A listing's replies stream through it; a bigger
// buffer only saves read calls on large replies, at a cost paid by every connection.
constexpr std::size_t kReadChunk = 64 * 1024;

// Resumes the waiting operation from its executor's queue, never inside the connection's own
// handlers (a reply read or a failure may complete many operations at once).
template <class Handler, class Value>
void complete(Waiter<Handler> waiter, Value value) {
    auto ex = std::move(waiter.ex);
    auto handler = std::move(waiter.handler);
    net::post(ex, [h = std::move(handler), v = std::move(value)]() mutable {
        std::move(h)(std::move(v));
    });
}

std::string seconds_text(Connection::Duration d) {
    return fmt::format("{} s", std::chrono::duration<double>(d).count());
}

}  // namespace

Connection::Connection(Executor ex,
                       RedisUrl url,
                       Duration timeout,
                       StreamFactory streams,
                       std::shared_ptr<ClientStats> stats,
                       std::shared_ptr<ClientObserver> observer,
                       Writes writes)
    : ex_(ex),
      url_(std::move(url)),
      timeout_(timeout),
      streams_(std::move(streams)),
      stats_(std::move(stats)),
      observer_(std::move(observer)),
      pipeline_(writes, observer_.get()),
      timer_(ex) {
    stats_->connections_connecting.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
    // A connection always ends dead or is destroyed unused; either way its state stops counting.
    if (state() == State::Open) {
        stats_->connections_open.fetch_sub(1, std::memory_order_relaxed);
    } else if (state() == State::Connecting) {
        stats_->connections_connecting.fetch_sub(1, std::memory_order_relaxed);
    }
}

void Connection::set_state(State next) {
    State prev = state_.exchange(next, std::memory_order_acq_rel);
    if (prev == next) {
        return;
    }
    auto counter = [this](State s) -> std::atomic<std::int64_t>* {
        switch (s) {
            case State::Connecting:
                return &stats_->connections_connecting;
            case State::Open:
                return &stats_->connections_open;
            default:
                return nullptr;
        }
    };
    if (auto* c = counter(prev)) {
        c->fetch_sub(1, std::memory_order_relaxed);
    }
    if (auto* c = counter(next)) {
        c->fetch_add(1, std::memory_order_relaxed);
    }
}

void Connection::start() {
    net::co_spawn(
        ex_, [self = shared_from_this()] { return self->run(); }, net::detached);
}

net::awaitable<void> Connection::run() {
    auto self = shared_from_this();
    // One deadline covers finding the master, reaching it and the handshake.
    deadline_ = Clock::now() + timeout_;
    arm_watchdog();
    if (!co_await connect()) {
        co_return;
    }
    net::co_spawn(
        ex_, [self] { return self->read_loop(); }, net::detached);
    if (!co_await handshake() || state() == State::Dead) {
        co_return;
    }
    set_state(State::Open);
    for (auto& waiter : ready_waiters_) {
        complete(std::move(waiter), RedisResult<void>());
    }
    ready_waiters_.clear();
}

// Resolves the address (with Sentinels, asks them for the master), then connects.
net::awaitable<bool> Connection::connect() {
    if (sentinel_) {
        auto master = co_await sentinel_->master(ex_, timeout_);
        if (state() == State::Dead) {
            co_return false;  // the time limit passed first
        }
        if (!master) {
            fail_now(master.error());
            co_return false;
        }
        url_.host = master->host;
        url_.port = master->port;
        named_by_ = master->named_by;
        generation_.store(master->generation, std::memory_order_release);
    }
    stream_ = streams_(ex_);
    auto ec = co_await stream_->connect(url_);
    if (state() == State::Dead) {
        co_return false;
    }
    if (ec) {
        fail_now({RedisError::Kind::Io, ec.message()});
        co_return false;
    }
    co_return true;
}

net::awaitable<bool> Connection::handshake() {
    auto request = handshake_request(url_, sentinel_ != nullptr);
    if (request.empty()) {
        co_return true;
    }
    auto replies = co_await exec(std::move(request));
    if (!replies) {
        co_return false;  // already dead, with its reason given to every waiter
    }
    if (auto ok = check_handshake(*replies); !ok) {
        fail_now(ok.error());
        co_return false;
    }
    if (sentinel_) {
        // The Sentinels may name a server that is not, or no longer, the master.
        if (auto role = check_master_role(replies->back()); !role) {
            sentinel_->distrust(named_by_);
            fail_now({RedisError::Kind::Io,
                      fmt::format("Redis at {}:{} named by the Sentinels: {}",
                                  url_.host,
                                  url_.port,
                                  role.error().message)});
            co_return false;
        }
    }
    co_return true;
}

const std::string* Connection::not_master(
    const std::vector<Pipeline<ReplyWaiter>::Done>& done) const {
    if (!sentinel_) {
        return nullptr;
    }
    for (const auto& d : done) {
        if (!d.result) {
            continue;
        }
        for (const auto& reply : *d.result) {
            if (is_not_master_reply(reply)) {
                return &std::get<ErrorReply>(reply.value).text;
            }
        }
    }
    return nullptr;
}

net::awaitable<RedisResult<void>> Connection::ready() {
    return net::async_initiate<const net::use_awaitable_t<>&, void(RedisResult<void>)>(
        [self = shared_from_this()](auto handler) {
            ReadyWaiter waiter{net::get_associated_executor(handler, self->ex_),
                               ReadyHandler(std::move(handler))};
            switch (self->state()) {
                case State::Open:
                    complete(std::move(waiter), RedisResult<void>());
                    break;
                case State::Dead:
                    complete(std::move(waiter), RedisResult<void>(self->dead_error_));
                    break;
                default:
                    self->ready_waiters_.push_back(std::move(waiter));
            }
        },
        net::use_awaitable);
}

net::awaitable<RedisResult<Connection::Replies>> Connection::exec(Request request) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(RedisResult<Replies>)>(
        [self = shared_from_this()](auto handler, Request request) {
            ReplyWaiter waiter{net::get_associated_executor(handler, self->ex_),
                               ReplyHandler(std::move(handler))};
            self->submit(std::move(request), std::move(waiter));
        },
        net::use_awaitable,
        std::move(request));
}

void Connection::fail(RedisError error) {
    // Closed by the client itself: whatever the reason, Redis has not failed to answer.
    fail_now(std::move(error), false);
}

void Connection::submit(Request request, ReplyWaiter handler) {
    if (state() == State::Dead) {
        complete(std::move(handler), RedisResult<Replies>(dead_error_));
        return;
    }
    if (request.empty()) {
        complete(std::move(handler), RedisResult<Replies>(Replies{}));
        return;
    }
    auto now = Clock::now();
    if (!pipeline_.waiting() && state() == State::Open) {
        // The clock starts when something starts waiting on an idle connection.
        deadline_ = now + timeout_;
        arm_watchdog();
    }
    std::size_t n = request.commands();
    pipeline_.push(std::move(request).take_payload(), n, std::move(handler), now);
    stats_->commands_sent.fetch_add(n, std::memory_order_relaxed);
    stats_->requests_in_flight.fetch_add(1, std::memory_order_relaxed);
    start_writer();
}

void Connection::start_writer() {
    if (writing_ || !pipeline_.can_write() || state() == State::Dead) {
        return;
    }
    // The writer starts from the executor's queue, not here: requests submitted in the
    // meantime by other operations go out in the same write.
    writing_ = true;
    net::co_spawn(
        ex_, [self = shared_from_this()] { return self->write_loop(); }, net::detached);
}

net::awaitable<void> Connection::write_loop() {
    auto self = shared_from_this();
    std::vector<Request::Payload> batch;
    std::vector<net::const_buffer> buffers;
    while (state() != State::Dead) {
        pipeline_.take_write(batch);
        if (batch.empty()) {
            break;
        }
        buffers.clear();
        for (const auto& payload : batch) {
            payload.buffers(buffers);
        }
        auto [ec, n] = co_await stream_->write(buffers);
        stats_->writes.fetch_add(1, std::memory_order_relaxed);
        batch.clear();
        if (ec) {
            fail_now({RedisError::Kind::Io, ec.message()});
            break;
        }
    }
    // Payloads of a long batch are not kept around after it is written.
    batch.shrink_to_fit();
    writing_ = false;
}

net::awaitable<void> Connection::read_loop() {
    auto self = shared_from_this();
    std::vector<char> buffer(kReadChunk);
    std::vector<Pipeline<ReplyWaiter>::Done> done;
    for (;;) {
        auto [ec, n] = co_await stream_->read_some(net::buffer(buffer));
        if (state() == State::Dead) {
            co_return;
        }
        if (ec) {
            // Redis closes connections idle for its `timeout`: no outage while nothing waited.
            bool outage = pipeline_.waiting() || state() == State::Connecting;
            fail_now({RedisError::Kind::Io,
                      ec == net::error::eof ? "connection closed by server" : ec.message()},
                     outage);
            co_return;
        }
        auto now = Clock::now();
        auto replies = pipeline_.read(std::string_view(buffer.data(), n), done, now);
        if (state() == State::Open) {
            // The limit is for silence: a long reply still arriving is Redis answering. Bytes
            // this thread took late (busy, or starved by the machine) were sent in time.
            deadline_ = now + timeout_;
            if (replies && *replies > 0) {
                // Handshake replies do not count: a Redis that refuses AUTH is not back.
                stats_->reachability.answered();
            }
        }
        // A server that stopped being the master: later requests must not go there.
        std::optional<RedisError> demoted;
        if (const auto* text = not_master(done)) {
            demoted = RedisError{
                RedisError::Kind::Io,
                fmt::format(
                    "Redis at {}:{} is no longer the master: {}", url_.host, url_.port, *text)};
        }
        finish(done);
        if (!replies) {
            fail_now(replies.error());
            co_return;
        }
        if (demoted) {
            fail_now(std::move(*demoted));
            co_return;
        }
        start_writer();
    }
}

// Resumes the operations whose requests are over.
void Connection::finish(std::vector<Pipeline<ReplyWaiter>::Done>& done) {
    stats_->requests_in_flight.fetch_sub(static_cast<std::int64_t>(done.size()),
                                         std::memory_order_relaxed);
    for (auto& d : done) {
        complete(std::move(d.waiter), std::move(d.result));
    }
    done.clear();
}

void Connection::arm_watchdog() {
    if (timer_armed_ || state() == State::Dead) {
        return;
    }
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [self = shared_from_this()](boost::system::error_code) { self->on_watchdog(); });
}

void Connection::on_watchdog() {
    timer_armed_ = false;
    if (state() == State::Dead) {
        return;
    }
    bool waiting = state() == State::Connecting || pipeline_.waiting();
    if (!waiting) {
        return;  // idle: the next request starts the clock again
    }
    if (Clock::now() >= deadline_) {
        stats_->timeouts.fetch_add(1, std::memory_order_relaxed);
        fail_now(timeout_error(), true, CommandOutcome::Timeout);
        return;
    }
    arm_watchdog();
}

RedisError Connection::timeout_error() const {
    if (state() == State::Connecting) {
        return {RedisError::Kind::Io,
                fmt::format("timed out after {} connecting to Redis", seconds_text(timeout_))};
    }
    return {RedisError::Kind::Io,
            fmt::format("no reply from Redis within {}", seconds_text(timeout_))};
}

void Connection::fail_now(RedisError error, bool outage, CommandOutcome outcome) {
    if (state() == State::Dead) {
        return;
    }
    bool timed_out = outcome == CommandOutcome::Timeout && state() == State::Open;
    set_state(State::Dead);
    if (outage) {
        // Silent since the clock of the time limit started: the connection attempt, the first
        // request on an idle connection, or the last bytes read.
        stats_->reachability.failed(error, deadline_ - timeout_);
    }
    dead_error_ = error;
    if (stream_) {
        stream_->close();
    }
    timer_.cancel();
    std::vector<Pipeline<ReplyWaiter>::Done> done;
    // What a request that was written is told: the command may have run.
    auto outcome_unknown =
        timed_out ? fmt::format("Redis did not answer within {}; the change may have been applied",
                                seconds_text(timeout_))
                  : error.message + "; the change may have been applied";
    pipeline_.fail(error, outcome_unknown, outcome, done, Clock::now());
    finish(done);
    for (auto& waiter : ready_waiters_) {
        complete(std::move(waiter), RedisResult<void>(error));
    }
    ready_waiters_.clear();
}

}  // namespace velkor::redis
