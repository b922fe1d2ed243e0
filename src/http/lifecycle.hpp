#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "http/api_security.hpp"
#include "http/connection.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// What a stop needs to reach: filled in as start-up goes on. Used only on the first thread.
struct Lifecycle {
    /// The request threads' executors (see `ThreadSet`).
    std::vector<net::io_context::executor_type> shards;
    /// Listings and cleanups: a thread of lower priority of its own.
    net::io_context::executor_type bulk;
    std::shared_ptr<ConnectionSet> connections;
    net::ip::tcp::acceptor* acceptor = nullptr;
    bool stopping = false;
    /// Closed once every thread has stopped.
    std::optional<store::RedisRepo> repo;
    /// TLS and credentials, swapped by a reload.
    std::shared_ptr<SecurityState> security;
};

/// SIGINT and SIGTERM. The first stops accepting, closes the connections waiting for a request,
/// waits at most `drain_seconds` for the others to answer what they read, then calls `end_run`; a
/// second ends the process at once (the operator does not want to wait for the drain).
class StopOnSignal {
public:
    StopOnSignal(net::io_context::executor_type ex,
                 std::shared_ptr<Lifecycle> life,
                 double drain_seconds,
                 std::function<void()> end_run);

private:
    void wait();
    void on_signal(const boost::system::error_code& ec, int signal);

    net::signal_set signals_;
    std::shared_ptr<Lifecycle> life_;
    double drain_seconds_;
    std::chrono::steady_clock::duration drain_limit_;
    std::function<void()> end_run_;
};

/// SIGHUP: calls `reload` each time it comes, for as long as the value lives. Without a handler the
/// signal would end the process, and the service manager sends it to ask for a reload.
class ReloadOnSignal {
public:
    ReloadOnSignal(net::io_context::executor_type ex, std::function<void()> reload);

private:
    void wait();

    net::signal_set signals_;
    std::function<void()> reload_;
};

}  // namespace velkor::http
