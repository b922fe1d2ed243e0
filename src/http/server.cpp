#include "http/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <exception>
#include <thread>
#include <vector>

#include "http/session.hpp"
#include "log/logger.hpp"
#include "redis/redis_url.hpp"
#include "redis/tls_context.hpp"
#include "store/redis_repo.hpp"
#include "util/env.hpp"

namespace velkor::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kTarget = log::Target::Velkor;

constexpr std::string_view kBadAddress = "invalid socket address syntax";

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

net::awaitable<void> accept_loop(tcp::acceptor acceptor, store::RedisRepo repo) {
    auto ex = acceptor.get_executor();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning, then go on.
            log::error(kTarget, nullptr, "accept failed: {}", ec.message());
            net::steady_timer pause(ex, std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        net::co_spawn(ex, serve_connection(std::move(socket), repo), [](std::exception_ptr e) {
            if (!e) {
                return;
            }
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log::error(kTarget, nullptr, "connection failed: {}", ex.what());
            } catch (...) {
                log::error(kTarget, nullptr, "connection failed");
            }
        });
    }
}

// Start-up steps in order; returns only with the error that ends the process.
net::awaitable<cli::CommandError> start_and_serve(cli::ServerArgs args) {
    auto ex = co_await net::this_coro::executor;

    std::string url = util::env_text("VELKOR_REDIS_URL").value_or(args.redis_url);
    std::string shown_url = redis::redact_url(url);
    log::info(kTarget, nullptr, "Using Redis URL: {}", shown_url);

    auto scripts = store::LuaScripts::load();
    if (!scripts) {
        co_return cli::command_error(scripts.error().display());
    }
    log::info(kTarget, nullptr, "Loaded embedded Lua scripts");

    redis::ClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(args.redis_timeout));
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
    auto repo = store::RedisRepo::create(url, std::move(*scripts), ex, std::move(options));
    if (!repo) {
        co_return cli::command_error(repo.error().display());
    }
    log::info(kTarget, nullptr, "Redis connection pool initialized");

    log::info(kTarget, nullptr, "Warming up Redis connection...");
    {
        auto conn = co_await repo->conn();
        if (!conn) {
            co_return cli::command_error(fmt::format(
                "Failed to connect to Redis at {}. Please start Redis or set VELKOR_REDIS_URL / "
                "--redis-url to a reachable Redis instance. Details: {}",
                shown_url,
                conn.error().display()));
        }
        auto pong = co_await conn->exec(redis::Request("PING"));
        // The reply is read as text; what the text says does not matter.
        auto text = pong ? redis::as_string(std::move(*pong)) : pong.error();
        if (!text) {
            co_return cli::command_error(fmt::format(
                "Failed to ping Redis at {}. Please verify the Redis service is healthy. "
                "Details: {}",
                shown_url,
                text.error().message));
        }
    }
    log::info(kTarget, nullptr, "Redis connection established successfully");

    auto address_text = fmt::format("{}:{}", args.host, args.port);
    auto endpoint = parse_endpoint(address_text);
    if (!endpoint) {
        co_return cli::command_error(
            fmt::format("Invalid server address {}: {}", address_text, kBadAddress));
    }
    log::info(kTarget, nullptr, "listening on {}", endpoint_text(*endpoint));

    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) {
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(*endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        co_return cli::command_error(ec.message());
    }
    co_await accept_loop(std::move(acceptor), std::move(*repo));
    co_return cli::command_error("the server stopped serving");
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
    std::size_t threads = store::available_cpus();
    net::io_context ioc(static_cast<int>(threads));
    std::optional<cli::CommandError> failure;
    net::co_spawn(
        ioc, start_and_serve(std::move(args)), [&](std::exception_ptr e, cli::CommandError error) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    error = cli::command_error(ex.what());
                } catch (...) {
                    error = cli::command_error("the server failed");
                }
            }
            failure = std::move(error);
            ioc.stop();
        });
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < threads; ++i) {
        workers.emplace_back([&ioc] { ioc.run(); });
    }
    ioc.run();
    for (auto& w : workers) {
        w.join();
    }
    if (failure) {
        return *failure;
    }
    return cli::command_error("the server stopped serving");
}

}  // namespace velkor::http
