#include "http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <vector>

#include "http/heap_trim.hpp"
#include "http/lifecycle.hpp"
#include "http/listener.hpp"
#include "http/metrics_listener.hpp"
#include "http/router.hpp"
#include "http/thread_set.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "net/endpoint.hpp"
#include "redis/redis_url.hpp"
#include "redis/sentinel.hpp"
#include "redis/tls_context.hpp"
#include "store/repo_state.hpp"
#include "util/env.hpp"
#include "util/exception.hpp"

namespace velkor::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTarget = log::Target::Velkor;

constexpr std::string_view kBadAddress = "invalid socket address syntax";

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

app::CommandError redis_start_error(std::string message,
                                    std::string_view details,
                                    const std::string& url) {
    app::CommandError error = app::command_error(std::move(message));
    if (auto refusal = redis_refusal(details, url)) {
        error.causes.push_back(std::move(*refusal));
    }
    return error;
}

template <class T>
using StartResult = boost::system::result<T, app::CommandError>;

// The Redis client's set-up, from its options to the first answered PING.
struct RedisStart {
    std::string url;
    std::string shown_url;
    std::shared_ptr<metrics::Metrics> recorder;
    // One line when Redis stops answering and one when it is back, never one per request. Not
    // before the warm-up has reached Redis: a failed start-up says so in its own error.
    std::shared_ptr<std::atomic<bool>> report_reachability =
        std::make_shared<std::atomic<bool>>(false);
};

redis::Reachability::Listener reachability_lines(const RedisStart& start) {
    return
        [shown_url = start.shown_url, report_reachability = start.report_reachability](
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
}

StartResult<redis::ClientOptions> client_options(const app::ServerArgs& args,
                                                 const RedisStart& start) {
    redis::ClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(args.redis_timeout));
    options.on_reachability = reachability_lines(start);
    // Said before anything connects, so that an operator sees it once at start-up.
    if (auto parsed = redis::parse_redis_url(start.url); parsed && parsed->tls) {
        if (args.redis_tls.insecure) {
            log::warn(kTarget,
                      nullptr,
                      "TLS certificate verification for Redis is off (--redis-tls-insecure): "
                      "the server's identity is not checked");
        }
        // The certificate files are read here, once, so that a wrong one stops the start.
        auto streams = redis::tls_streams(args.redis_tls);
        if (!streams) {
            return app::command_error("Failed to create Redis pool: " + streams.error().message);
        }
        options.streams = std::move(*streams);
    } else if (args.redis_tls != redis::TlsOptions{}) {
        log::warn(
            kTarget, nullptr, "Redis TLS options are ignored: the Redis URL is not rediss://");
    }
    auto sentinel = redis::check_sentinel_settings(args.redis_sentinel);
    if (!sentinel) {
        return app::command_error(sentinel.error());
    }
    if (*sentinel) {
        log::info(kTarget,
                  nullptr,
                  "Finding Redis master {} through Sentinels {}",
                  (*sentinel)->master,
                  redis::list_text((*sentinel)->sentinels));
        options.sentinel = std::make_shared<redis::Sentinel>(
            std::move(**sentinel), [](const std::string& name, const std::string& address) {
                log::info(kTarget, nullptr, "Redis master for {} is now {}", name, address);
            });
        options.sentinel->count_switches_in(options.shared_stats());
    }
    return options;
}

// One connection and a PING, so that a Redis that cannot be reached stops the start.
net::awaitable<std::optional<app::CommandError>> warm_up(store::RedisRepo repo, RedisStart start) {
    const std::string& url = start.url;
    const std::string& shown_url = start.shown_url;
    log::info(kTarget, nullptr, "Warming up Redis connection...");
    auto conn = co_await store::conn(repo);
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
    log::info(kTarget, nullptr, "Redis connection established successfully");
    start.report_reachability->store(true, std::memory_order_relaxed);
    co_return std::nullopt;
}

// The Redis client, created and answering, on the threads of `life`.
net::awaitable<StartResult<store::RedisRepo>> start_redis(app::ServerArgs args,
                                                          RedisStart start,
                                                          store::LuaScripts scripts,
                                                          std::shared_ptr<Lifecycle> life) {
    auto options = client_options(args, start);
    if (!options) {
        co_return options.error();
    }
    auto repo =
        store::create_repo(start.url,
                           std::move(scripts),
                           life->shards,
                           std::move(*options),
                           life->bulk,
                           start.recorder,
                           store::kMaxWaitingBytes,
                           args.scan_listings ? store::KeyMatch::Scan : store::KeyMatch::Keys,
                           args.redis_replica_acks);
    if (!repo) {
        co_return app::command_error(repo.error().display());
    }
    life->repo = *repo;
    if (const auto& sentinel = repo->client().options().sentinel) {
        // One subscriber for the process tells every thread's client of a new master.
        net::co_spawn(life->shards.front(), sentinel->listen(life->shards.front()), net::detached);
    }
    log::info(kTarget, nullptr, "Redis connection pool initialized");
    if (auto failed = co_await warm_up(*repo, start)) {
        co_return std::move(*failed);
    }
    co_return std::move(*repo);
}

// The client's own counters are read at each scrape, never copied on the hot path.
void sample_redis_pool(metrics::Metrics& recorder, const store::RedisRepo& repo) {
    recorder.sample_redis_pool([stats = repo.client().shared_stats()] {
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
        state.master_switches = stats->master_switches.load(std::memory_order_relaxed);
        return state;
    });
}

std::shared_ptr<metrics::Metrics> metrics_recorder(const app::ServerArgs& args) {
    if (!args.metrics_port) {
        return nullptr;
    }
    std::vector<std::string_view> patterns;
    for (const auto& route : routes()) {
        patterns.push_back(route.pattern);
    }
    return std::make_shared<metrics::Metrics>(patterns);
}

// One line at start-up that says how the API is protected.
void describe_security(const SecurityConfig& config) {
    if (!config.tls && !config.tokens) {
        return;
    }
    std::string text = config.tls ? "HTTPS (TLS 1.2 or later)" : "plain HTTP";
    if (config.client_certificates) {
        text += "; every route but GET / needs a client certificate";
    }
    if (config.tokens) {
        text += fmt::format("; every route but GET / needs a bearer token ({} accepted)",
                            config.tokens->size());
    }
    log::info(kTarget, nullptr, "API security: {}", text);
}

SecurityFiles security_files(const app::ServerArgs& args) {
    return {args.tls_cert, args.tls_key, args.tls_client_ca, args.auth_token_file};
}

// Listens on the API address and serves it until a stop; the error that ends the start if not.
net::awaitable<std::optional<app::CommandError>> serve_api(app::ServerArgs args,
                                                           store::RedisRepo repo,
                                                           std::shared_ptr<Lifecycle> life) {
    describe_security(*life->security->current());
    auto address_text = fmt::format("{}:{}", args.host, args.port);
    auto endpoint = velkor::net::parse_endpoint(address_text);
    if (!endpoint) {
        co_return app::command_error(
            fmt::format("Invalid server address {}: {}", address_text, kBadAddress));
    }
    log::info(kTarget, nullptr, "listening on {}", velkor::net::endpoint_text(*endpoint));

    tcp::acceptor acceptor(co_await net::this_coro::executor);
    if (life->stopping) {
        co_return std::nullopt;
    }
    if (auto ec = listen_on(acceptor, *endpoint)) {
        // The first line stays the system's text; the cause says which address it was about.
        co_return app::CommandError{
            ec.message(),
            {fmt::format(
                "cannot listen on {}: {}", velkor::net::endpoint_text(*endpoint), ec.message())}};
    }
    life->acceptor = &acceptor;
    co_await accept_loop(
        acceptor, life->shards, std::move(repo), life->connections, life->security);
    life->acceptor = nullptr;
    co_return std::nullopt;
}

// Start-up steps in order; returns the error that ends the process, or nothing after a stop.
net::awaitable<std::optional<app::CommandError>> start_and_serve(app::ServerArgs args,
                                                                 std::shared_ptr<Lifecycle> life) {
    RedisStart start;
    start.url = util::env_text("VELKOR_REDIS_URL").value_or(args.redis_url);
    start.shown_url = redis::redact_url(start.url);
    log::report_skipped_directives();
    log::info(kTarget, nullptr, "Using Redis URL: {}", start.shown_url);

    auto scripts = store::LuaScripts::load();
    if (!scripts) {
        co_return app::command_error(scripts.error().display());
    }
    log::info(kTarget, nullptr, "Loaded embedded Lua scripts");

    start.recorder = metrics_recorder(args);
    auto repo = co_await start_redis(args, start, std::move(*scripts), life);
    if (!repo) {
        co_return repo.error();
    }
    if (start.recorder) {
        auto failed = start_metrics_listener(life->shards.front(),
                                             args.metrics_host,
                                             *args.metrics_port,
                                             life->connections->limits(),
                                             start.recorder,
                                             args.metrics_tls ? life->security : nullptr);
        if (failed) {
            co_return failed;
        }
        sample_redis_pool(*start.recorder, *repo);
    }
    co_return co_await serve_api(args, std::move(*repo), life);
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

}  // namespace

app::CommandResult run_server(app::ServerArgs args) {
    // The files are read before anything starts, so that a wrong one ends the start at once.
    auto files = security_files(args);
    auto security = load_security(files);
    if (!security) {
        return app::command_error(security.error());
    }
    ThreadSet threads(args.threads.value_or(default_threads()));
    auto end_run = [&threads] { threads.stop(); };
    // Start-up, the accept loop and the signal handling run on the first thread.
    auto main_thread = threads.shards().front();
    ConnectionLimits limits{seconds(args.request_timeout), seconds(args.idle_timeout)};
    auto life = std::make_shared<Lifecycle>(
        Lifecycle{threads.shards(),
                  threads.bulk(),
                  std::make_shared<ConnectionSet>(limits),
                  nullptr,
                  false,
                  std::nullopt,
                  std::make_shared<SecurityState>(std::move(files), *security)});
    StopOnSignal stop_on_signal(main_thread, life, args.request_timeout, end_run);
    ReloadOnSignal reload_on_signal(main_thread,
                                    [security = life->security] { security->reload(); });
    return_freed_memory(main_thread);

    std::optional<app::CommandError> failure;
    net::co_spawn(main_thread,
                  start_and_serve(args, life),
                  [&](std::exception_ptr e, std::optional<app::CommandError> error) {
                      if (e) {
                          error = app::command_error(util::describe_exception(e));
                      }
                      if (error) {
                          // A start-up error ends the run; after a stop the drain does.
                          failure = std::move(error);
                          end_run();
                      }
                  });
    threads.run();
    // Requests cut off at the end of the drain may still wait for Redis: the connections hold them,
    // and they hold the connections. Failing what waits hands them back to their threads' queues.
    // Those handlers hold objects of other threads' contexts (a request's repository holds the
    // Redis connections of every thread), so every context drops its handlers while all of them
    // exist.
    if (life->repo) {
        life->repo->close();
    }
    threads.shutdown();
    if (failure) {
        return *failure;
    }
    return 0;
}

}  // namespace velkor::http
