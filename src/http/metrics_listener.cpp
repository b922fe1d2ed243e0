/*
 * Serves the metrics text over HTTP or HTTPS on an address of its own, as coroutines spawned on
 * one executor. start_metrics_listener binds the address, returns a failure to its caller, and
 * otherwise spawns serve_metrics, which accepts connections and spawns a serve_scraper for each
 * one under the limit. That coroutine picks TLS or plain TCP and hands the stream to
 * serve_scrapes, which loops over read, answer and write until the peer, an error or a time limit
 * ends it. The count of open connections is a plain integer, so the accept loop and the completion
 * handlers that change it must not run in parallel.
 */
#include "http/metrics_listener.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <string_view>

#include "http/connection.hpp"
#include "http/listener.hpp"
#include "http/tls_server.hpp"
#include "log/logger.hpp"
#include "net/endpoint.hpp"

namespace velkor::http {

namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// With as_tuple a failed operation returns its error code as the first element instead of
// throwing, so the loops below can test it and still reach their clean-up.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kTarget = log::Target::Velkor;
// A few scrapers at a time is plenty; past that a connection is closed as soon as accepted.
constexpr std::size_t kMaxScrapers = 16;

// The path is judged before the method, so a POST to an unknown path gets 404, not 405. HEAD runs
// the full scrape too, because its Content-Length comes from the real body.
bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::string_body>& req,
                                           const metrics::Metrics& metrics) {
    std::string_view target(req.target().data(), req.target().size());
    // Without a '?', find gives npos and substr keeps the whole target; "/metrics?a=1" is cut to
    // "/metrics".
    std::string_view path = target.substr(0, target.find('?'));
    bhttp::response<bhttp::string_body> res;
    // The version goes in before keep_alive, which depends on it: HTTP/1.0 has to announce a kept
    // connection, HTTP/1.1 has to announce a closing one.
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (path != "/metrics") {
        res.result(bhttp::status::not_found);
    } else if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
        res.result(bhttp::status::method_not_allowed);
        res.set(bhttp::field::allow, "GET, HEAD");
    } else {
        res.result(bhttp::status::ok);
        res.set(bhttp::field::content_type, metrics::Metrics::kContentType);
        res.body() = metrics.scrape();
    }
    // Sets Content-Length from the body as it stands, so this must come before the body is cleared
    // for HEAD. The empty 404 and 405 answers get a length of 0, which lets the client reuse the
    // connection.
    res.prepare_payload();
    if (req.method() == bhttp::verb::head) {
        res.body().clear();  // the length stays that of the full answer
    }
    return res;
}

// Stream is the bare socket or the TLS stream around it; conn is passed separately because the
// watchdog belongs to the connection. The caller keeps both alive until this returns.
template <class Stream>
net::awaitable<void> serve_scrapes(Stream& stream,
                                   Connection& conn,
                                   const ConnectionLimits& limits,
                                   const metrics::Metrics& metrics) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        // The wait for a first byte is a separate read, so that a quiet connection gets the idle
        // limit and a begun request the request limit. Bytes of a next request that arrived with
        // the previous one are still in the buffer, and then the wait is skipped.
        if (buffer.size() == 0) {
            conn.watchdog.set(limits.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), kTuple);
            buffer.commit(n);
            // The watchdog is asked as well, since a read can complete without an error although
            // the time limit has already passed.
            if (ec || conn.watchdog.timed_out()) {
                break;
            }
        }
        conn.watchdog.set(limits.request_timeout);
        // A parser takes one message only, so each request gets a new one; the buffer outlives it
        // and carries over what was read beyond the message.
        bhttp::request_parser<bhttp::string_body> parser;
        // A scrape is a small GET; anything bigger is not a scraper.
        parser.header_limit(8 * 1024);
        parser.body_limit(64 * 1024);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        // A malformed or oversized request, a closed peer and a timeout all end here, without an
        // answer being written.
        if (ec) {
            break;
        }
        auto res = answer(parser.get(), metrics);
        // The scraper has the request time to take its answer.
        conn.watchdog.set(limits.request_timeout);
        auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
        conn.watchdog.clear();
        if (wec || !res.keep_alive()) {
            break;
        }
    }
}

// The parameters are taken by value because the coroutine is spawned and outlives the loop turn
// that started it; references would dangle at its first suspension.
net::awaitable<void> serve_scraper(tcp::socket socket,
                                   ConnectionLimits limits,
                                   std::shared_ptr<metrics::Metrics> metrics,
                                   std::shared_ptr<SecurityState> security) {
    // The API's time limits: a connection that sends nothing, or half a request, is closed.
    auto conn = Connection::open(std::move(socket), limits);
    // Read once per connection: reloaded settings apply to connections accepted afterwards, while
    // this one goes on with what it started with.
    auto config = security ? security->current() : nullptr;
    if (config && config->tls) {
        TlsStream stream(conn->socket, *config->tls);
        // The handshake runs under the request limit, so a peer that connects and never finishes
        // it cannot keep one of the scraper slots.
        conn->watchdog.set(limits.request_timeout);
        auto [ec] = co_await stream.async_handshake(TlsStream::server, kTuple);
        conn->watchdog.clear();
        if (ec) {
            boost::system::error_code ignored;
            handshake_failed(metrics.get(),
                             velkor::net::endpoint_text(conn->socket.remote_endpoint(ignored)),
                             ec);
        } else {
            co_await serve_scrapes(stream, *conn, limits, *metrics);
        }
    } else {
        co_await serve_scrapes(conn->socket, *conn, limits, *metrics);
    }
    // Both branches, a failed handshake included, come through here. The shutdown and close take
    // an error code because the peer may already be gone, and that must not throw.
    conn->watchdog.stop();
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->socket.close(ignored);
}

}  // namespace

net::awaitable<void> serve_metrics(tcp::acceptor acceptor,
                                   ConnectionLimits limits,
                                   std::shared_ptr<metrics::Metrics> metrics,
                                   std::shared_ptr<SecurityState> security) {
    auto ex = acceptor.get_executor();
    AcceptFailures failures("metrics ");
    // Scrapers being served; everything here runs on `ex`, one handler at a time.
    auto open = std::make_shared<std::size_t>(0);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) {
            co_await failures.failed(ec);
            continue;
        }
        failures.succeeded();
        if (*open >= kMaxScrapers) {
            // Closed at once rather than held: idle connections here must never take the
            // descriptors the API needs.
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Counted before the spawn and given back in the completion handler, which also runs when
        // the coroutine ends by an exception. The exception itself is dropped, so one failed
        // connection does not stop the accept loop.
        ++*open;
        net::co_spawn(ex,
                      serve_scraper(std::move(socket), limits, metrics, security),
                      [open](const std::exception_ptr&) { --*open; });
    }
}

std::optional<app::CommandError> start_metrics_listener(net::io_context::executor_type ex,
                                                        const std::string& host,
                                                        std::uint16_t port,
                                                        ConnectionLimits limits,
                                                        std::shared_ptr<metrics::Metrics> metrics,
                                                        std::shared_ptr<SecurityState> security) {
    auto address = fmt::format("{}:{}", host, port);
    auto endpoint = velkor::net::parse_endpoint(address);
    if (!endpoint) {
        return app::command_error(
            fmt::format("Invalid metrics address {}: invalid socket address syntax", address));
    }
    tcp::acceptor acceptor(ex);
    // Binding happens before anything is spawned, so a port already in use reaches the caller as a
    // start error.
    if (auto ec = listen_on(acceptor, *endpoint)) {
        return app::CommandError{ec.message(),
                                 {fmt::format("cannot listen on {} for metrics: {}",
                                              velkor::net::endpoint_text(*endpoint),
                                              ec.message())}};
    }
    // The endpoint is read back from the socket, so port 0 is logged as the port the system chose.
    // This has to precede the move of the acceptor below.
    log::info(kTarget,
              nullptr,
              "serving metrics on {}://{}/metrics",
              security ? "https" : "http",
              velkor::net::endpoint_text(acceptor.local_endpoint()));
    net::co_spawn(
        ex,
        serve_metrics(std::move(acceptor), limits, std::move(metrics), std::move(security)),
        net::detached);
    return std::nullopt;
}

}  // namespace velkor::http
