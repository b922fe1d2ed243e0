#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "redis/connection.hpp"

namespace velkor::redis {

// How the client talks to Redis, and why.
//
// Redis runs commands one at a time on one thread, so what a client can win is the cost around
// each command: a write and a read system call, and a wake-up, per round trip. An operation
// therefore does not own a socket; it leases one of a few shared pipelined connections for its
// whole run, and its commands go out together with those of every other operation on that
// connection. Replies come back in the order the commands were written, which is all the
// matching needs. An operation awaits each of its requests before it sends the next, so it still
// sees its own commands in order on one connection, exactly as with a connection of its own;
// nothing else can tell the difference, as no command the service sends blocks or subscribes.
//
// Writes are batched without a timer: a request on an idle connection starts a writer from the
// executor's queue rather than writing at once, so every request submitted by handlers that run
// before it joins the same write; while a write is in progress, new requests gather for the
// next one. Under load a write carries as many requests as arrived during the previous one; at
// rest a request waits for nothing but the handlers already queued.
//
// A client belongs to one `io_context` run by one thread: the server runs one client per
// thread, and a connection is served on one thread with that thread's client, so nothing of the
// request path crosses threads and nothing of the client needs a lock.
//
// Operations come in two lanes. Short ones (registrations, heartbeats, single reads) share
// one connection; listings and cleanups, which send a batch of one command per key,
// use one of their own, so that a heartbeat is never queued behind thousands of
// HGETALLs on the same socket (Redis serves its clients in turn, so a heartbeat on another
// connection waits for at most one slice of a listing). The bulk lane writes one request at a
// time: Redis runs every command a connection has sent before it serves another, so several
// listings' KEYS, pipelined, would hold heartbeats back for all of them in turn. The counts were
// chosen by measurement (docs/benchmarks.md): one connection per lane and client, so that
// everything a thread sends in one turn goes out in one write; a second short one only split
// the same batches in two and gained nothing.
struct ClientOptions {
    /// Bounds connecting (with the handshake), the wait for each reply, and the wait for a
    /// connection.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
    StreamFactory streams = tcp_streams();
    /// Told when Redis stops answering and when it answers again.
    Reachability::Listener on_reachability;
    /// Told every command's outcome and round trip; none when nobody listens.
    std::shared_ptr<ClientObserver> observer;
    /// Counters shared by every client made from these options (a server runs one client per
    /// thread), `on_reachability` included: see `shared_stats`.
    std::shared_ptr<ClientStats> stats;
    /// With Sentinels: where the master is found, shared by every client of the process.
    std::shared_ptr<Sentinel> sentinel;

    /// `stats`, made here with `on_reachability` as its listener when there are none yet: the one
    /// place where a client's reachability is set up.
    const std::shared_ptr<ClientStats>& shared_stats() {
        if (!stats) {
            stats = std::make_shared<ClientStats>(on_reachability);
        }
        return stats;
    }
};

// A third lane, opened only when replica acknowledgements are asked for, carries the writes
// that wait for them: WAIT blocks the connection it is sent on (see `ReplicaRounds`), and a
// heartbeat must never sit behind one.
enum class Lane { Short, Bulk, Durable };

/// The connection an operation holds for its whole run. Copies share it.
class Lease {
public:
    explicit Lease(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

    /// One command and its reply.
    net::awaitable<RedisResult<RespValue>> exec(Request request);
    /// Every command of the request, sent together; the replies in order.
    net::awaitable<RedisResult<std::vector<RespValue>>> exec_batch(Request request);
    /// One command, its reply read as `T` (see `read_as`). A failure is what `on_error` makes
    /// of the `RedisError` (the error itself by default), so that a caller with errors of its
    /// own needs no coroutine around this one: each in a request's chain is a frame to allocate
    /// and resume.
    template <class T, class OnError = std::identity>
    net::awaitable<
        boost::system::result<T, std::decay_t<std::invoke_result_t<OnError, RedisError>>>>
    exec_as(Request request, OnError on_error = {}) {
        if (request.commands() != 1) {
            co_return on_error(
                RedisError{RedisError::Kind::Protocol, "exec takes exactly one command"});
        }
        auto replies = co_await conn_->exec(std::move(request));
        if (!replies) {
            co_return on_error(std::move(replies).error());
        }
        auto value = read_as<T>(std::move(replies->front()));
        if (!value) {
            co_return on_error(std::move(value).error());
        }
        co_return std::move(*value);
    }

    /// How many replicas acknowledged every write made on this connection so far, as WAIT
    /// answers it for `replicas` of them within `limit` (see `ReplicaRounds`: a caller may wait
    /// for two such limits).
    net::awaitable<RedisResult<std::int64_t>> wait_for_replicas(std::int64_t replicas,
                                                                std::chrono::milliseconds limit) {
        return conn_->replica_rounds().wait(conn_, replicas, limit);
    }

    /// Drops the connection for everyone: used when its replies can no longer be trusted.
    void drop(RedisError why) { conn_->fail(std::move(why)); }
    const Connection& connection() const { return *conn_; }

private:
    std::shared_ptr<Connection> conn_;
};

/// The shared Redis client of the server: one pipelined connection per lane, opened lazily and
/// replaced when it dies.
class Client {
public:
    static std::shared_ptr<Client> create(Executor ex, RedisUrl url, ClientOptions options = {});

    /// A connection of the lane, once it is open; or why none could be opened in time.
    net::awaitable<RedisResult<Lease>> acquire(Lane lane = Lane::Short);
    /// The lane's connection when it is open already, which is nearly always; otherwise
    /// nothing, and `acquire` opens one or waits for it.
    std::optional<Lease> try_acquire(Lane lane = Lane::Short);

    /// Drops every connection: whatever waits on one fails with `why`. For the end of a run,
    /// once no thread runs the executor: the waiting operations hold the client in turn, so
    /// without this neither would ever be freed.
    void close(const RedisError& why);

    /// Drops the connections made to a master the Sentinels no longer name: whatever waits on
    /// them fails (it is never replayed on the new master). On the client's executor.
    void drop_stale();

    const ClientOptions& options() const { return options_; }
    const ClientStats& stats() const { return *stats_; }
    /// The same counters, kept alive by whoever reads them later (a metrics scrape).
    std::shared_ptr<const ClientStats> shared_stats() const { return stats_; }

    Client(Executor ex, RedisUrl url, ClientOptions options);

private:
    std::shared_ptr<Connection>& slot_of(Lane lane) {
        switch (lane) {
            case Lane::Bulk:
                return bulk_;
            case Lane::Durable:
                return durable_;
            case Lane::Short:
                break;
        }
        return short_;
    }
    /// Made to a master that is no longer the current one.
    bool stale(const Connection& conn) const {
        return options_.sentinel && conn.generation() != 0 &&
               conn.generation() != options_.sentinel->generation();
    }

    Executor ex_;
    RedisUrl url_;
    ClientOptions options_;
    std::shared_ptr<ClientStats> stats_;

    std::shared_ptr<Connection> short_;
    std::shared_ptr<Connection> bulk_;
    std::shared_ptr<Connection> durable_;
};

}  // namespace velkor::redis
