#include "http/session.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <iterator>
#include <memory_resource>
#include <tuple>

#include "http/error_response.hpp"
#include "http/hang_up.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "util/exception.hpp"
#include "util/utf8.hpp"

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

// Enough of a refusal's body to say why, without copying a large answer into the log.
constexpr std::size_t kMaxLoggedReason = 512;

// Why a 4xx answer was given, for the DEBUG line that lets an operator see why a client was
// refused: the answer's own text (the body-rejection detail or the error record).
std::string refusal_reason(const Response& res) {
    if (res.status == 405) {
        return fmt::format("method not allowed (allowed: {})", res.allow);
    }
    if (res.body.empty()) {
        return "no body";
    }
    if (res.body.size() <= kMaxLoggedReason) {
        return res.body;
    }
    return fmt::format("{}... ({} bytes)", res.body.substr(0, kMaxLoggedReason), res.body.size());
}

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) {
        return "an unknown address";
    }
    if (ep.address().is_v6()) {
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    }
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

net::awaitable<Response> traced(RouteMatch match,
                                std::string method,
                                store::RedisRepo repo,
                                Request request,
                                std::string peer) {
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
        } catch (...) {
            log::error(kTarget,
                       &span,
                       "request handler failed: {}",
                       util::describe_exception(std::current_exception()));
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
    if (res.status >= 400 && res.status <= 499 && log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget,
                   &span,
                   "Refused a request from {} with {}: {}",
                   peer,
                   res.status,
                   refusal_reason(res));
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

// The bytes of an answer: `head` is filled, the body made valid UTF-8 in place (answers may
// quote what the client sent, a parser's detail or a path). Both stay where they are until the
// write is done.
std::array<net::const_buffer, 2> answer_buffers(fmt::memory_buffer& head,
                                                Response& res,
                                                unsigned version,
                                                bool keep_alive) {
    if (!util::is_valid_utf8(res.body)) {
        res.body = util::to_valid_utf8(res.body);
    }
    head.clear();
    append_response_head(
        head, res.status, version, keep_alive, res.content_type, res.allow, res.body.size());
    return {net::buffer(head.data(), head.size()), net::buffer(res.body)};
}

net::awaitable<void> write_response(
    tcp::socket& socket, Response res, unsigned version, bool keep_alive, bool& ok) {
    fmt::memory_buffer head;
    auto [ec, n] =
        co_await net::async_write(socket, answer_buffers(head, res, version, keep_alive), kTuple);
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

void append_response_head(fmt::memory_buffer& out,
                          unsigned status,
                          unsigned version,
                          bool keep_alive,
                          std::string_view content_type,
                          std::string_view allow,
                          std::size_t body_size) {
    fmt::format_to(std::back_inserter(out),
                   "HTTP/{}.{} {}\r\n",
                   version / 10,
                   version % 10,
                   status_text(status));
    if (!content_type.empty()) {
        fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", content_type);
    }
    if (!allow.empty()) {
        fmt::format_to(std::back_inserter(out), "Allow: {}\r\n", allow);
    }
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it unless told.
    if (version >= 11 && !keep_alive) {
        fmt::format_to(std::back_inserter(out), "Connection: close\r\n");
    } else if (version < 11 && keep_alive) {
        fmt::format_to(std::back_inserter(out), "Connection: keep-alive\r\n");
    }
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n\r\n", body_size);
}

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

struct Connection {
    Connection(tcp::socket s, std::chrono::steady_clock::duration shortest_limit)
        : socket(std::move(s)), watchdog(socket.get_executor()), shortest_limit(shortest_limit) {}

    using clock = std::chrono::steady_clock;
    static constexpr clock::time_point kNever = clock::time_point::max();

    tcp::socket socket;
    // One time limit at a time. The request path only writes `deadline`; the watchdog timer
    // wakes no later than it, reads it, and when it has passed cancels the operation in
    // progress on the socket and sets `timed_out`. Re-arming or cancelling a timer several
    // times per request costs a handler each, so the timer is only moved when a limit ends
    // before the watchdog would wake anyway. Everything here runs on the socket's
    // executor, one handler at a time.
    net::steady_timer watchdog;
    // The shortest limit the request path sets: the watchdog never sleeps longer than this
    // past its last wake, so that a limit set afresh is never earlier than the wake-up.
    clock::duration shortest_limit;
    clock::time_point deadline = kNever;
    clock::time_point wakes_at = kNever;
    bool timed_out = false;
    bool idle = false;
    // The header fields of the request being read are kept here, not in a node each from the
    // heap; the room is taken back before the next request. A header larger than the room
    // spills to the heap for that request only.
    std::array<std::byte, 1024> header_room{};
    std::pmr::monotonic_buffer_resource header_arena{header_room.data(), header_room.size()};
    // The connection is closing: a wake-up already on its way does not set another.
    bool ended = false;
};

void ConnectionSet::stop() {
    stopping_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    for (auto& [raw, weak] : open_) {
        if (auto c = weak.lock()) {
            net::post(c->socket.get_executor(), [c] {
                if (c->idle) {
                    boost::system::error_code ignored;
                    c->socket.cancel(ignored);
                }
            });
        }
    }
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    open_.emplace(connection.get(), connection);
}

void ConnectionSet::remove(const Connection* connection) {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
}

namespace {

// A header or chunk line longer than this is refused, so a connection holds at most this much
// unparsed input whatever the client sends.
constexpr std::size_t kMaxBufferedInput = 64 * 1024;
constexpr std::size_t kKeptInputCapacity = 8 * 1024;
// Time to hand over a 408 answer after the request time ran out.
constexpr auto kTimeoutAnswerTime = std::chrono::seconds(1);

void watch(const std::shared_ptr<Connection>& c, Connection::clock::time_point at);

// The watchdog woke: the limit has passed, or it sleeps on until the limit or for the shortest
// limit, whichever comes first.
void on_watchdog(const std::weak_ptr<Connection>& weak, boost::system::error_code ec) {
    auto c = weak.lock();
    // Aborted: the wait was replaced by an earlier one, or the connection is ending.
    if (ec || !c || c->ended) {
        return;
    }
    auto now = Connection::clock::now();
    if (c->deadline <= now) {
        c->deadline = Connection::kNever;
        c->timed_out = true;
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
    }
    watch(c, std::min(c->deadline, now + c->shortest_limit));
}

void watch(const std::shared_ptr<Connection>& c, Connection::clock::time_point at) {
    c->wakes_at = at;
    // Replaces the wait in progress, if any; its handler sees operation_aborted.
    c->watchdog.expires_at(at);
    c->watchdog.async_wait([weak = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
        on_watchdog(weak, ec);
    });
}

void set_deadline(const std::shared_ptr<Connection>& c, std::chrono::steady_clock::duration after) {
    c->timed_out = false;
    auto now = Connection::clock::now();
    c->deadline = now + after;
    if (c->deadline < c->wakes_at) {
        // The first limit of a connection, or one shorter than the usual ones (the time to hand
        // over a refusal): wake at it, or sooner so that the next usual limit needs no re-arm.
        watch(c, std::min(c->deadline, now + c->shortest_limit));
    }
}

void clear_deadline(Connection& c) {
    c.deadline = Connection::kNever;
}

void stop_watchdog(Connection& c) {
    c.ended = true;
    c.watchdog.cancel();
}

// The request did not arrive in time: say so where the connection still takes an answer. The
// caller closes the connection.
net::awaitable<void> answer_timeout(std::shared_ptr<Connection> conn) {
    set_deadline(conn, kTimeoutAnswerTime);
    bool ok = false;
    co_await write_response(conn->socket, text_response(408, "Request Timeout"), 11, false, ok);
    clear_deadline(*conn);
    if (ok) {
        co_await drain_and_close(conn->socket);
    }
}

// The request cannot be read on: answer 400 and close. What the client still sends is read
// and dropped for a moment, so that closing does not reset the answer away.
net::awaitable<void> refuse(std::shared_ptr<Connection> conn) {
    set_deadline(conn, kTimeoutAnswerTime);
    bool ok = false;
    co_await write_response(conn->socket, text_response(400, "Bad Request"), 11, false, ok);
    clear_deadline(*conn);
    if (ok) {
        co_await drain_and_close(conn->socket);
    }
}

struct Unregister {
    ConnectionSet& set;
    const Connection* connection;
    ~Unregister() { set.remove(connection); }
};

}  // namespace

net::awaitable<void> serve_connection(tcp::socket socket,
                                      store::RedisRepo repo,
                                      std::shared_ptr<ConnectionSet> connections) {
    const ConnectionLimits& limits = connections->limits();
    // An answer goes out in one write, so Nagle's algorithm has nothing to merge. It would only
    // hold back the answer to a pipelined request until the client acknowledges the one before,
    // which a client delays by some 40 ms.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket),
                                             std::min(limits.request_timeout, limits.idle_timeout));
    connections->add(conn);
    Unregister unregister{*connections, conn.get()};
    metrics::Metrics* const metrics = repo.metrics();
    metrics::OpenConnection counted(metrics);
    beast::flat_buffer buffer(kMaxBufferedInput);
    fmt::memory_buffer head;  // each answer's status line and header fields
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request: the idle limit applies, and a stop closes now.
            if (connections->stopping()) {
                break;
            }
            conn->idle = true;
            set_deadline(conn, limits.idle_timeout);
            // A read, not a wait for readability: a read is tried at once and, when nothing
            // is there yet, queued without touching the poller, where a wait re-registers
            // the socket every time.
            auto [wec, wn] = co_await conn->socket.async_read_some(
                buffer.prepare(beast::read_size(buffer, kMaxBufferedInput)), kTuple);
            buffer.commit(wn);
            conn->idle = false;
            if (wec || conn->timed_out || connections->stopping()) {
                break;
            }
        }
        // From its first byte on, the whole request must arrive within the request limit.
        set_deadline(conn, limits.request_timeout);
        // The previous request's parser, which used the room, is gone by now.
        conn->header_arena.release();
        bhttp::request_parser<bhttp::string_body, std::pmr::polymorphic_allocator<char>> parser(
            std::piecewise_construct,
            std::make_tuple(),
            std::make_tuple(std::pmr::polymorphic_allocator<char>(&conn->header_arena)));
        auto [ec, n] = co_await bhttp::async_read_header(conn->socket, buffer, parser, kTuple);
        auto started = std::chrono::steady_clock::now();
        if (conn->timed_out) {
            co_await answer_timeout(conn);
            break;
        }
        // A declared length over the limit is refused as soon as the header is in.
        bool too_large = ec == bhttp::error::body_limit;
        if (ec && !too_large) {
            if (is_parse_error(ec)) {
                co_await refuse(conn);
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
                auto [cec, cn] = co_await bhttp::async_write(conn->socket, cont, kTuple);
                if (cec) {
                    if (conn->timed_out) {
                        co_await answer_timeout(conn);
                    }
                    break;
                }
            }
            auto [bec, bn] = co_await bhttp::async_read(conn->socket, buffer, parser, kTuple);
            if (conn->timed_out) {
                co_await answer_timeout(conn);
                break;
            }
            if (bec == bhttp::error::buffer_overflow) {
                // A chunk line longer than the buffer: the body cannot be followed.
                co_await refuse(conn);
                break;
            }
            if (bec) {
                request.body_error_status = bec == bhttp::error::body_limit ? 413 : 400;
                request.body_error_detail = bec.message();
            }
        }
        clear_deadline(*conn);
        // A large body grew the input buffer; a request that waits (on Redis, say) should not
        // keep that room on top of its body. Small requests never come near the bound.
        if (buffer.capacity() > kKeptInputCapacity) {
            buffer.shrink_to_fit();
        }
        request.content_type = std::string(view(message[bhttp::field::content_type]));
        request.body = std::move(message.body());
        request.hang_up = hang_up_check(conn->socket.native_handle());
        // After a body that could not be read the stream position is unknown: close. A stopping
        // server answers what it has read and closes.
        const bool body_unread = request.body_error_status.has_value();
        bool keep_alive = message.keep_alive() && !body_unread;
        unsigned version = message.version();

        Response res;
        const bool debug = log::enabled(log::Level::Debug, kTarget);
        if (match.kind == RouteMatch::Kind::NotFound) {
            res.status = 404;
            if (debug) {
                log::debug(kTarget,
                           nullptr,
                           "Refused a request from {} with 404: no route for {} {}",
                           peer_text(conn->socket),
                           view(message.method_string()),
                           request.target);
            }
        } else {
            // A named value, not a ?: in the call: GCC 12 miscompiles temporaries there.
            std::string peer = debug ? peer_text(conn->socket) : std::string();
            res = co_await traced(std::move(match),
                                  std::string(view(message.method_string())),
                                  repo,
                                  std::move(request),
                                  std::move(peer));
        }
        keep_alive = keep_alive && !connections->stopping();
        // A client that does not take its answer is given the request time to do so.
        set_deadline(conn, limits.request_timeout);
        // Written here rather than through `write_response`: a coroutine of its own would be
        // a frame to allocate for every answer.
        auto [wec, wn] = co_await net::async_write(
            conn->socket, answer_buffers(head, res, version, keep_alive), kTuple);
        const bool ok = !wec;
        clear_deadline(*conn);
        record(metrics, route, res.status, started);
        if (ok && body_unread) {
            stop_watchdog(*conn);
            co_await drain_and_close(conn->socket);
            co_return;
        }
        if (!ok || !keep_alive) {
            break;
        }
    }
    stop_watchdog(*conn);
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->socket.close(ignored);
}

}  // namespace velkor::http
