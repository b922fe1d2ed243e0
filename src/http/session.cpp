#include "http/session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "http/error_response.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"

namespace velkor::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kTarget = log::Target::Velkor;

Method to_method(bhttp::verb v) {
    switch (v) {
        case bhttp::verb::get:
            return Method::Get;
        case bhttp::verb::post:
            return Method::Post;
        default:
            return Method::Other;
    }
}

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// One answered request, from its header read to its answer written.
void record(metrics::Metrics* m,
            const Route* route,
            unsigned status,
            std::chrono::steady_clock::time_point started) {
    if (m != nullptr) {
        m->request_done(route_index(route), status, std::chrono::steady_clock::now() - started);
    }
}

}  // namespace

net::awaitable<Response> traced(RouteMatch match,
                                std::string method,
                                store::RedisRepo repo,
                                Request request) {
    auto start = std::chrono::steady_clock::now();
    log::Span span(
        "http_request", log::Level::Info, kTarget, {{"method", method}, {"uri", request.target}});
    log::debug(kTarget, &span, "Incoming request: {} {}", method, request.target);

    Response res;
    if (match.kind == RouteMatch::Kind::MethodNotAllowed) {
        res.status = 405;
        res.allow = match.allow;
    } else {
        try {
            request.path_param = std::move(match.path_param);
            res = co_await match.route->handler(repo.with_span(&span), std::move(request));
        } catch (const std::exception& e) {
            log::error(kTarget, &span, "request handler failed: {}", e.what());
            res = text_response(500, "Internal Server Error");
        } catch (...) {
            log::error(kTarget, &span, "request handler failed");
            res = text_response(500, "Internal Server Error");
        }
    }

    auto elapsed = std::chrono::steady_clock::now() - start;
    if (log::enabled(log::Level::Info, kTarget)) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        auto status = status_text(res.status);
        auto latency = std::to_string(micros);
        log::event(log::Level::Info,
                   kTarget,
                   &span,
                   "api done",
                   {{"status", status}, {"latency_us", latency}});
    }
    if (res.status >= 500 && res.status <= 599) {
        log::error(kTarget,
                   &span,
                   "Request failed: StatusCode({}), latency={}",
                   res.status,
                   format_latency(elapsed));
    }
    co_return res;
}

namespace {

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

net::awaitable<void> write_response(
    tcp::socket& socket, Response res, unsigned version, bool keep_alive, bool& ok) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(res.status);
    if (!res.content_type.empty()) {
        out.set(bhttp::field::content_type, res.content_type);
    }
    if (!res.allow.empty()) {
        out.set(bhttp::field::allow, res.allow);
    }
    out.keep_alive(keep_alive);
    out.body() = std::move(res.body);
    out.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(socket, out, kTuple);
    ok = !ec;
}

// After answering a body that was not read to its end, the client may still be sending it.
// Closing at once would reset the connection and could destroy the answer in flight, so the
// rest is read and dropped for a bounded time first.
net::awaitable<void> drain_and_close(tcp::socket& socket) {
    using namespace net::experimental::awaitable_operators;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    net::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    while (!ec && drained < 64 * 1024 * 1024) {
        net::steady_timer idle(socket.get_executor(), std::chrono::milliseconds(200));
        auto result = co_await (socket.async_read_some(net::buffer(scratch), kTuple) ||
                                idle.async_wait(kTuple) || deadline.async_wait(kTuple));
        if (result.index() != 0) {
            break;
        }
        std::size_t n;
        std::tie(ec, n) = std::get<0>(result);
        drained += n;
    }
    socket.close(ec);
}

}  // namespace

std::string format_latency(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns < 0) {
        ns = 0;
    }
    // Whole units, then the fraction with trailing zeros dropped.
    auto with_unit = [](long long value, long long per_unit, std::string_view unit) {
        long long whole = value / per_unit;
        long long frac = value % per_unit;
        if (frac == 0) {
            return fmt::format("{}{}", whole, unit);
        }
        int digits = per_unit == 1000 ? 3 : per_unit == 1'000'000 ? 6 : 9;
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') {
            f.pop_back();
        }
        return fmt::format("{}.{}{}", whole, f, unit);
    };
    if (ns < 1000) {
        return fmt::format("{}ns", ns);
    }
    if (ns < 1'000'000) {
        return with_unit(ns, 1000, "µs");
    }
    if (ns < 1'000'000'000) {
        return with_unit(ns, 1'000'000, "ms");
    }
    return with_unit(ns, 1'000'000'000, "s");
}

net::awaitable<void> serve_connection(tcp::socket socket, store::RedisRepo repo) {
    metrics::Metrics* const metrics = repo.metrics();
    metrics::OpenConnection counted(metrics);
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
        auto started = std::chrono::steady_clock::now();
        // A declared length over the limit is refused as soon as the header is in.
        bool too_large = ec == bhttp::error::body_limit;
        if (ec && !too_large) {
            if (is_parse_error(ec)) {
                bool ok = false;
                co_await write_response(socket, text_response(400, "Bad Request"), 11, false, ok);
                record(metrics, nullptr, 400, started);
            }
            break;
        }

        auto& message = parser.get();
        Request request;
        request.method = to_method(message.method());
        request.target = std::string(view(message.target()));
        std::string_view path = request.target;
        path = path.substr(0, path.find('?'));
        RouteMatch match = match_route(request.method, path);
        const Route* route = match.route;

        if (too_large) {
            request.body_error_status = 413;
            request.body_error_detail = ec.message();
        } else if (!parser.is_done()) {
            if (beast::iequals(message[bhttp::field::expect], "100-continue")) {
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_,
                                                        message.version()};
                auto [cec, cn] = co_await bhttp::async_write(socket, cont, kTuple);
                if (cec) {
                    break;
                }
            }
            auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
            if (bec) {
                request.body_error_status = bec == bhttp::error::body_limit ? 413 : 400;
                request.body_error_detail = bec.message();
            }
        }
        request.content_type = std::string(view(message[bhttp::field::content_type]));
        request.body = std::move(message.body());
        // After a body that could not be read the stream position is unknown: close.
        bool keep_alive = message.keep_alive() && !request.body_error_status;
        unsigned version = message.version();

        Response res;
        if (match.kind == RouteMatch::Kind::NotFound) {
            res.status = 404;
        } else {
            res = co_await traced(std::move(match),
                                  std::string(view(message.method_string())),
                                  repo,
                                  std::move(request));
        }
        bool ok = false;
        unsigned status = res.status;
        co_await write_response(socket, std::move(res), version, keep_alive, ok);
        record(metrics, route, status, started);
        if (ok && request.body_error_status) {
            co_await drain_and_close(socket);
            co_return;
        }
        if (!ok || !keep_alive) {
            break;
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace velkor::http
