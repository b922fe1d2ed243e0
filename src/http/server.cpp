#include "http/server.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "http/failure_throttle.hpp"
#include "http/metrics_listener.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "redis/redis_url.hpp"
#include "redis/tls_context.hpp"
#include "store/redis_repo.hpp"
#include "util/cpus.hpp"
#include "util/env.hpp"
#include "util/exception.hpp"

namespace velkor::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kTarget = log::Target::Velkor;

constexpr auto kAcceptFailureLogInterval = std::chrono::minutes(1);

constexpr std::string_view kBadAddress = "invalid socket address syntax";

constexpr auto kHeapTrimInterval = std::chrono::seconds(10);
constexpr int kMappedAllocationSize = 64 * 1024;

// The listings' thread yields to the request threads whenever they have work.
constexpr int kBulkNice = 10;

std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
    const std::nullopt_t bad = std::nullopt;
    std::string_view host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return bad;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return bad;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return bad;  // a bare IPv6 address needs brackets
        }
    }
    std::uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || ptr != port_text.data() + port_text.size()) {
        return bad;
    }
    boost::system::error_code aec;
    net::ip::address address;
    if (text.starts_with('[')) {
        address = net::ip::make_address_v6(std::string(host), aec);
    } else {
        address = net::ip::make_address_v4(std::string(host), aec);
    }
    if (aec) {
        return bad;
    }
    return tcp::endpoint(address, port);
}

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) {
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    }
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    return ec;
}

// What a Redis that answers but refuses the connection's set-up said, in the operator's words;
// nothing when the failure is not such a refusal (the server is down or unreachable).
std::optional<std::string> redis_refusal(std::string_view details, const std::string& url) {
    // Redis 6 and later answer WRONGPASS, older ones "invalid password"; NOAUTH comes when the URL
    // carries no password, and "without any password configured" when it carries one in vain.
    for (std::string_view auth : {"WRONGPASS",
                                  "NOAUTH",
                                  "invalid password",
                                  "invalid username-password",
                                  "without any password configured"}) {
        if (details.find(auth) != std::string_view::npos) {
            return fmt::format("Redis answered: authentication failed ({})", details);
        }
    }
    if (details.find("DB index is out of range") != std::string_view::npos) {
        auto parsed = redis::parse_redis_url(url);
        if (parsed) {
            return fmt::format("Redis answered: database {} does not exist", parsed->db);
        }
        return std::string("Redis answered: the database does not exist");
    }
    return std::nullopt;
}

cli::CommandError redis_start_error(std::string message,
                                    std::string_view details,
                                    const std::string& url) {
    cli::CommandError error = cli::command_error(std::move(message));
    if (auto refusal = redis_refusal(details, url)) {
        error.causes.push_back(std::move(*refusal));
    }
    return error;
}

// What the signal handler needs to reach: filled in as start-up goes on. Used only on the
// first thread.
struct Lifecycle {
    // One single-threaded `io_context` per thread. A connection lives on one of them with the
    // Redis client it uses, so a request is served from its first byte to its answer on one
    // thread, without handing anything over to another (a wake-up across threads costs more
    // than the rest of a heartbeat's round trip to Redis).
    std::vector<net::io_context::executor_type> shards;
    // Listings and cleanups: a thread of lower priority of its own.
    net::io_context::executor_type bulk;
    std::shared_ptr<ConnectionSet> connections;
    tcp::acceptor* acceptor = nullptr;
    bool stopping = false;
    // Closed once every thread has stopped.
    std::optional<store::RedisRepo> repo;
};

net::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                 std::vector<net::io_context::executor_type> shards,
                                 store::RedisRepo repo,
                                 std::shared_ptr<ConnectionSet> connections) {
    auto ex = acceptor.get_executor();
    FailureThrottle failures(kAcceptFailureLogInterval);
    for (std::size_t next = 0;; ++next) {
        // Connections are dealt to the threads in turn; each stays on its thread for its life.
        std::size_t shard = next % shards.size();
        tcp::socket socket(shards[shard]);
        auto [ec] = co_await acceptor.async_accept(socket, kTuple);
        if (connections->stopping() || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning, then go on.
            if (auto covered = failures.failed(FailureThrottle::Clock::now()); covered == 1) {
                log::error(kTarget, nullptr, "accept failed: {}", ec.message());
            } else if (covered > 1) {
                log::error(kTarget,
                           nullptr,
                           "accept failed {} times since the last report: {}",
                           covered,
                           ec.message());
            }
            net::steady_timer pause(ex, std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        if (auto unreported = failures.succeeded(); unreported > 0) {
            log::info(
                kTarget, nullptr, "accepting again after {} more failed attempts", unreported);
        }
        net::co_spawn(
            shards[shard],
            serve_connection(std::move(socket), repo.for_shard(shard), connections),
            [](std::exception_ptr e) {
                if (e) {
                    log::error(
                        kTarget, nullptr, "connection failed: {}", util::describe_exception(e));
                }
            });
    }
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

// Start-up steps in order; returns the error that ends the process, or nothing after a stop.
net::awaitable<std::optional<cli::CommandError>> start_and_serve(cli::ServerArgs args,
                                                                 std::shared_ptr<Lifecycle> life) {
    auto ex = life->shards.front();
    std::string url = util::env_text("VELKOR_REDIS_URL").value_or(args.redis_url);
    std::string shown_url = redis::redact_url(url);
    log::report_skipped_directives();
    log::info(kTarget, nullptr, "Using Redis URL: {}", shown_url);

    auto scripts = store::LuaScripts::load();
    if (!scripts) {
        co_return cli::command_error(scripts.error().display());
    }
    log::info(kTarget, nullptr, "Loaded embedded Lua scripts");

    std::shared_ptr<metrics::Metrics> recorder;
    if (args.metrics_port) {
        std::vector<std::string_view> patterns;
        for (const auto& route : routes()) {
            patterns.push_back(route.pattern);
        }
        recorder = std::make_shared<metrics::Metrics>(patterns);
    }

    redis::ClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(args.redis_timeout));
    // One line when Redis stops answering and one when it is back, never one per request. Not
    // before the warm-up has reached Redis: a failed start-up says so in its own error.
    auto report_reachability = std::make_shared<std::atomic<bool>>(false);
    options.on_reachability =
        [shown_url, report_reachability](
            bool up, const redis::RedisError* cause, redis::Reachability::Clock::duration outage) {
            if (!report_reachability->load(std::memory_order_relaxed)) {
                return;
            }
            if (!up) {
                log::warn(kTarget,
                          nullptr,
                          "Redis unreachable at {}: {}",
                          shown_url,
                          cause != nullptr ? cause->message : std::string("unknown cause"));
                return;
            }
            log::info(kTarget,
                      nullptr,
                      "Redis reachable again at {} after an outage of {:.1f}s",
                      shown_url,
                      std::chrono::duration<double>(outage).count());
        };
    // Said before anything connects, so that an operator sees it once at start-up.
    if (auto parsed = redis::parse_redis_url(url); parsed && parsed->tls) {
        if (args.redis_tls.insecure) {
            log::warn(kTarget,
                      nullptr,
                      "TLS certificate verification for Redis is off (--redis-tls-insecure): "
                      "the server's identity is not checked");
        }
        // The certificate files are read here, once, so that a wrong one stops the start.
        auto streams = redis::tls_streams(args.redis_tls);
        if (!streams) {
            co_return cli::command_error("Failed to create Redis pool: " + streams.error().message);
        }
        options.streams = std::move(*streams);
    } else if (args.redis_tls != redis::TlsOptions{}) {
        log::warn(
            kTarget, nullptr, "Redis TLS options are ignored: the Redis URL is not rediss://");
    }
    auto repo = store::RedisRepo::create(
        url, std::move(*scripts), life->shards, std::move(options), life->bulk, recorder);
    if (!repo) {
        co_return cli::command_error(repo.error().display());
    }
    life->repo = *repo;
    log::info(kTarget, nullptr, "Redis connection pool initialized");

    log::info(kTarget, nullptr, "Warming up Redis connection...");
    {
        auto conn = co_await repo->conn();
        if (!conn) {
            auto details = conn.error().display();
            co_return redis_start_error(
                fmt::format("Failed to connect to Redis at {}. Please start Redis or set "
                            "VELKOR_REDIS_URL / --redis-url to a reachable Redis instance. "
                            "Details: {}",
                            shown_url,
                            details),
                details,
                url);
        }
        auto pong = co_await conn->exec(redis::Request("PING"));
        // The reply is read as text; what the text says does not matter.
        auto text = pong ? redis::as_string(std::move(*pong)) : pong.error();
        if (!text) {
            co_return redis_start_error(
                fmt::format("Failed to ping Redis at {}. Please verify the Redis service is "
                            "healthy. Details: {}",
                            shown_url,
                            text.error().message),
                text.error().message,
                url);
        }
    }
    log::info(kTarget, nullptr, "Redis connection established successfully");
    report_reachability->store(true, std::memory_order_relaxed);

    if (recorder) {
        auto metrics_address = fmt::format("{}:{}", args.metrics_host, *args.metrics_port);
        auto metrics_endpoint = parse_endpoint(metrics_address);
        if (!metrics_endpoint) {
            co_return cli::command_error(
                fmt::format("Invalid metrics address {}: {}", metrics_address, kBadAddress));
        }
        tcp::acceptor metrics_acceptor(ex);
        if (auto ec = listen_on(metrics_acceptor, *metrics_endpoint)) {
            co_return cli::CommandError{ec.message(),
                                        {fmt::format("cannot listen on {} for metrics: {}",
                                                     endpoint_text(*metrics_endpoint),
                                                     ec.message())}};
        }
        // The client's own counters are read at each scrape, never copied on the hot path.
        recorder->sample_redis_pool([stats = repo->client().shared_stats()] {
            auto read = [](const auto& gauge) {
                return static_cast<std::size_t>(
                    std::max<std::int64_t>(0, gauge.load(std::memory_order_relaxed)));
            };
            metrics::RedisPoolState state;
            state.connecting = read(stats->connections_connecting);
            state.open = read(stats->connections_open);
            state.waiting = read(stats->waiting_for_connection);
            state.in_flight = read(stats->requests_in_flight);
            state.up = stats->reachability.up();
            state.timeouts = stats->timeouts.load(std::memory_order_relaxed);
            return state;
        });
        log::info(kTarget,
                  nullptr,
                  "serving metrics on http://{}/metrics",
                  endpoint_text(metrics_acceptor.local_endpoint()));
        net::co_spawn(ex, serve_metrics(std::move(metrics_acceptor), recorder), net::detached);
    }

    auto address_text = fmt::format("{}:{}", args.host, args.port);
    auto endpoint = parse_endpoint(address_text);
    if (!endpoint) {
        co_return cli::command_error(
            fmt::format("Invalid server address {}: {}", address_text, kBadAddress));
    }
    log::info(kTarget, nullptr, "listening on {}", endpoint_text(*endpoint));

    tcp::acceptor acceptor(co_await net::this_coro::executor);
    if (life->stopping) {
        co_return std::nullopt;
    }
    if (auto ec = listen_on(acceptor, *endpoint)) {
        // The first line stays the system's text; the cause says which address it was about.
        co_return cli::CommandError{
            ec.message(),
            {fmt::format("cannot listen on {}: {}", endpoint_text(*endpoint), ec.message())}};
    }
    life->acceptor = &acceptor;
    co_await accept_loop(acceptor, life->shards, std::move(*repo), life->connections);
    life->acceptor = nullptr;
    co_return std::nullopt;
}

// Waits for the connections to answer what they read, at most `limit`, then ends the run.
net::awaitable<void> drain(std::shared_ptr<ConnectionSet> connections,
                           std::chrono::steady_clock::duration limit,
                           std::function<void()> end_run) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    net::steady_timer tick(co_await net::this_coro::executor);
    while (connections->size() > 0 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(kTuple);
    }
    auto left = connections->size();
    if (left == 0) {
        log::info(kTarget, nullptr, "Server stopped: every request read was answered");
    } else {
        log::info(kTarget,
                  nullptr,
                  "Server stopped: the drain time ran out with {} connections still open",
                  left);
    }
    end_run();
}

// Hands memory that bursts left free back to the system: after a Redis stall with a thousand
// bodies waiting, or a storm of listings, the heap would otherwise keep its peak for good.
// Allocations of 64 KiB and more (bodies, answers, reply batches) are mapped on their own and
// returned as they are freed; the small ones are trimmed now and then. A trim of a heap with
// nothing to give back costs microseconds.
net::awaitable<void> trim_heap_now_and_then() {
    net::steady_timer tick(co_await net::this_coro::executor);
    for (;;) {
        tick.expires_after(kHeapTrimInterval);
        auto [ec] = co_await tick.async_wait(kTuple);
        if (ec) {
            co_return;
        }
        ::malloc_trim(0);
    }
}

// An `io_context` run by one thread, which can drop its handlers before it is destroyed.
class ThreadContext : public net::io_context {
public:
    ThreadContext() : net::io_context(1) {}
    using net::execution_context::shutdown;
};

// One thread per processor. A heartbeat costs the service two to three times the CPU it costs
// Redis, so the service, not Redis, is what runs out of cores first. Measured on two
// machines of two cores each (wrk, 50 connections, interleaved rounds): on one, where system
// calls were slow, one thread served 0.85-0.93 of redis-benchmark's heartbeat rate and two
// threads 0.7-0.8; on the other, two threads served 18 % more heartbeats and 21 % more
// registrations than one (see the README's benchmark section). `--threads` sets 1 to 1024.
std::size_t default_threads() {
    return util::available_cpus();
}

std::string_view signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

}  // namespace

std::optional<std::string> parse_socket_address(std::string_view text) {
    auto ep = parse_endpoint(text);
    if (!ep) {
        return std::nullopt;
    }
    return endpoint_text(*ep);
}

cli::CommandResult run_server(cli::ServerArgs args) {
    // Listings and cleanups read thousands of replies, turn them into records and write answers
    // of megabytes. They run whole on a thread of their own, niced, with a Redis client of
    // their own, so that they take the cores only when the request threads leave them idle: a
    // heartbeat never waits behind a listing for a thread, a core or a Redis connection.
    ThreadContext bulk;
    std::size_t threads = args.threads.value_or(default_threads());
    // One `io_context` per thread, each told it runs on one thread only (see `Lifecycle`).
    std::vector<std::unique_ptr<ThreadContext>> contexts;
    std::vector<net::io_context::executor_type> shards;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    keep_running.push_back(net::make_work_guard(bulk));
    for (std::size_t i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<ThreadContext>());
        shards.push_back(contexts.back()->get_executor());
        keep_running.push_back(net::make_work_guard(*contexts.back()));
    }
    auto end_run = [&contexts, &bulk] {
        for (auto& context : contexts) {
            context->stop();
        }
        bulk.stop();
    };
    auto& ioc = *contexts.front();
    // Start-up, the accept loop and the signal handling run on the first thread.
    auto main_thread = ioc.get_executor();
    ConnectionLimits limits{seconds(args.request_timeout), seconds(args.idle_timeout)};
    auto life = std::make_shared<Lifecycle>(Lifecycle{shards,
                                                      bulk.get_executor(),
                                                      std::make_shared<ConnectionSet>(limits),
                                                      nullptr,
                                                      false,
                                                      std::nullopt});

    net::signal_set signals(main_thread, SIGINT, SIGTERM);
    std::function<void(const boost::system::error_code&, int)> on_signal =
        [&](const boost::system::error_code& ec, int signal) {
            if (ec) {
                return;
            }
            if (life->stopping) {
                // A second signal: the operator does not want to wait for the drain.
                std::signal(signal, SIG_DFL);
                std::raise(signal);
                return;
            }
            life->stopping = true;
            log::info(kTarget,
                      nullptr,
                      "Received {}: no longer accepting connections, answering the requests "
                      "already read (at most {}s)",
                      signal_name(signal),
                      args.request_timeout);
            life->connections->stop();
            if (life->acceptor != nullptr) {
                boost::system::error_code ignored;
                life->acceptor->close(ignored);
            }
            net::co_spawn(main_thread,
                          drain(life->connections, limits.request_timeout, end_run),
                          net::detached);
            signals.async_wait(on_signal);
        };
    signals.async_wait(on_signal);
    ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationSize);
    net::co_spawn(main_thread, trim_heap_now_and_then(), net::detached);

    std::optional<cli::CommandError> failure;
    net::co_spawn(main_thread,
                  start_and_serve(args, life),
                  [&](std::exception_ptr e, std::optional<cli::CommandError> error) {
                      if (e) {
                          error = cli::command_error(util::describe_exception(e));
                      }
                      if (error) {
                          // A start-up error ends the run; after a stop the drain does.
                          failure = std::move(error);
                          end_run();
                      }
                  });
    std::vector<std::thread> workers;
    workers.emplace_back([&bulk] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBulkNice);
        bulk.run();
    });
    for (std::size_t i = 1; i < threads; ++i) {
        workers.emplace_back([context = contexts[i].get()] { context->run(); });
    }
    ioc.run();
    for (auto& w : workers) {
        w.join();
    }
    // Requests cut off at the end of the drain may still wait for Redis: the connections hold
    // them, and they hold the connections. Failing what waits hands them back to their threads'
    // queues. Those handlers hold objects of other threads' contexts (a request's repository
    // holds the Redis connections of every thread), so every context drops its handlers while
    // all of them exist.
    if (life->repo) {
        life->repo->close();
    }
    for (auto& context : contexts) {
        context->shutdown();
    }
    bulk.shutdown();
    if (failure) {
        return *failure;
    }
    return 0;
}

}  // namespace velkor::http
