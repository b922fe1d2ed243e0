#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace velkor::http {

namespace net = boost::asio;

/// The server's threads: one single-threaded `io_context` per request thread, and one niced thread
/// for listings and cleanups.
///
/// A connection lives on one request thread with the Redis client it uses, so a request is served
/// from its first byte to its answer on one thread, without handing anything over to another (a
/// wake-up across threads costs more than the rest of a heartbeat's round trip to Redis). Listings
/// and cleanups read thousands of replies, turn them into records and write answers of megabytes.
/// They run whole on a thread of their own, niced, with a Redis client of their own, so that they
/// take the cores only when the request threads leave them idle: a heartbeat never waits behind a
/// listing for a thread, a core or a Redis connection.
class ThreadSet {
public:
    explicit ThreadSet(std::size_t request_threads);
    ~ThreadSet();
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    /// The request threads' executors; the first is the calling thread's once `run` is called.
    const std::vector<net::io_context::executor_type>& shards() const { return shards_; }
    net::io_context::executor_type bulk() const;

    /// Runs every thread, the first request thread on the caller's, until `stop`.
    void run();
    /// Ends `run`; callable from any thread.
    void stop();
    /// Drops the handlers left in every context, while all of them still exist (a handler may hold
    /// objects of another thread's context). Called after `run` has returned.
    void shutdown();

private:
    class Context;

    std::unique_ptr<Context> bulk_;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<net::io_context::executor_type> shards_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running_;
};

/// One thread per processor but one, and at least one: the processor left over goes to what a
/// request waits on, Redis (most often on the same machine) and the kernel's share of the network
/// traffic, and to the listings' thread. A request thread with more work than it can take at once
/// serves it in batches: many answers read and written, and one Redis write and read for all of
/// them, per wake-up. With a thread per processor every thread wakes up for fewer requests: on two
/// processors shared with Redis and a load generator, two threads cost 3-14 % more CPU time per
/// request than one and served 5-11 % fewer requests a second. One thread kept a million agents
/// alive beside four streaming listings at a steady 20,000 heartbeats a second, 1.2 times what they
/// need; driven as fast as it answers, both one thread and two sit at the machine's limit there
/// (docs/benchmarks.md, "What held the heartbeats back"). `--threads` sets 1 to 1024.
std::size_t default_threads();

}  // namespace velkor::http
