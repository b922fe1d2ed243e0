#include "http/session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory_resource>
#include <optional>
#include <tuple>

#include "http/answer.hpp"
#include "http/hang_up.hpp"
#include "http/router.hpp"
#include "http/streamed_answer.hpp"
#include "http/tls_server.hpp"
#include "http/trace.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "net/endpoint.hpp"

namespace velkor::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kTarget = log::Target::Velkor;

// A header or chunk line longer than this is refused, so a connection holds at most this much
// unparsed input whatever the client sends.
constexpr std::size_t kMaxBufferedInput = 64 * 1024;
constexpr std::size_t kKeptInputCapacity = 8 * 1024;
// Time to hand over a 408 answer after the request time ran out.
constexpr auto kTimeoutAnswerTime = std::chrono::seconds(1);

using Parser = bhttp::request_parser<bhttp::string_body, std::pmr::polymorphic_allocator<char>>;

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

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) {
        return "an unknown address";
    }
    return velkor::net::endpoint_text(ep);
}

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Where an answer is counted: the route (none for a path no route knows, or a header that never
// came whole) and the time its header was in.
struct Counted {
    metrics::Metrics* metrics = nullptr;
    const Route* route = nullptr;
    std::chrono::steady_clock::time_point started;
};

// The request cannot be read on (400) or did not arrive in time (408): say so where the connection
// still takes an answer, and count it like any other. What the client still sends is read and
// dropped for a moment, so that closing does not reset the answer away. The caller closes the
// connection.
template <class Stream>
net::awaitable<void> refuse(Stream& stream, Connection& conn, Response res, Counted counted) {
    conn.watchdog.set(kTimeoutAnswerTime);
    fmt::memory_buffer head;
    auto [ec, n] = co_await write_answer(stream, head, res, 11, false);
    conn.watchdog.clear();
    record(counted.metrics, counted.route, res.status, counted.started);
    if (!ec) {
        co_await drain_and_close(conn.socket);
    }
}

template <class Stream>
net::awaitable<void> refuse_timed_out(Stream& stream, Connection& conn, Counted counted) {
    return refuse(stream, conn, text_response(408, "Request Timeout"), counted);
}

template <class Stream>
net::awaitable<void> refuse_unreadable(Stream& stream, Connection& conn, Counted counted) {
    return refuse(stream, conn, text_response(400, "Bad Request"), counted);
}

// A request read up to its answer.
struct Incoming {
    Request request;
    RouteMatch match;
    const Route* route = nullptr;
    std::string method;  // as sent
    unsigned version = 11;
    bool keep_alive = false;
    // After a body that could not be read the stream position is unknown: close.
    bool body_unread = false;
    // Why the request is refused with 401 before its body is read; empty when it is let in.
    std::string_view unauthorized;
    std::string token_name;
    std::chrono::steady_clock::time_point started;
};

// The body after its header: "100 Continue" first when the client waits for it. False when the
// connection is to close: the peer went, or the request was refused here.
template <class Stream>
net::awaitable<bool> read_body(Stream& stream,
                               Connection& conn,
                               beast::flat_buffer& buffer,
                               Parser& parser,
                               Request& request,
                               Counted counted) {
    auto& message = parser.get();
    if (beast::iequals(message[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, message.version()};
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, kTuple);
        if (cec) {
            if (conn.watchdog.timed_out()) {
                co_await refuse_timed_out(stream, conn, counted);
            }
            co_return false;
        }
    }
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (conn.watchdog.timed_out()) {
        co_await refuse_timed_out(stream, conn, counted);
        co_return false;
    }
    if (bec == bhttp::error::buffer_overflow) {
        // A chunk line longer than the buffer: the body cannot be followed.
        co_await refuse_unreadable(stream, conn, counted);
        co_return false;
    }
    if (bec) {
        request.body_error_status = bec == bhttp::error::body_limit ? 413 : 400;
        request.body_error_detail = bec.message();
    }
    co_return true;
}

// Reads the request whose first bytes are in `buffer`, matched to its route. Nothing when the
// connection is to close: the peer went, or the request was refused here.
template <class Stream>
net::awaitable<std::optional<Incoming>> read_request(Stream& stream,
                                                     Connection& conn,
                                                     beast::flat_buffer& buffer,
                                                     metrics::Metrics* metrics,
                                                     const ConnectionGuard& guard) {
    // The previous request's parser, which used the room, is gone by now.
    conn.header_arena.release();
    Parser parser(std::piecewise_construct,
                  std::make_tuple(),
                  std::make_tuple(std::pmr::polymorphic_allocator<char>(&conn.header_arena)));
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    Incoming in;
    in.started = std::chrono::steady_clock::now();
    if (conn.watchdog.timed_out()) {
        co_await refuse_timed_out(stream, conn, {metrics, nullptr, in.started});
        co_return std::nullopt;
    }
    // A declared length over the limit is refused as soon as the header is in.
    bool too_large = ec == bhttp::error::body_limit;
    if (ec && !too_large) {
        if (is_parse_error(ec)) {
            co_await refuse_unreadable(stream, conn, {metrics, nullptr, in.started});
        }
        co_return std::nullopt;
    }
    auto& message = parser.get();
    in.request.method = to_method(message.method());
    in.request.target = std::string(view(message.target()));
    std::string_view path = in.request.target;
    in.match = match_route(in.request.method, path.substr(0, path.find('?')));
    in.route = in.match.route;
    // Decided before the body is read: a refusal does not wait for a large body, and nothing of
    // the request reaches Redis.
    if (guard.checks()) {
        auto verdict =
            guard.check(in.request.method, path, view(message[bhttp::field::authorization]));
        in.unauthorized = verdict.refusal;
        in.token_name = std::move(verdict.token_name);
    }
    if (too_large) {
        in.request.body_error_status = 413;
        in.request.body_error_detail = ec.message();
    } else if (!parser.is_done() && in.unauthorized.empty()) {
        Counted counted{metrics, in.route, in.started};
        if (!co_await read_body(stream, conn, buffer, parser, in.request, counted)) {
            co_return std::nullopt;
        }
    }
    in.request.content_type = std::string(view(message[bhttp::field::content_type]));
    in.request.body = std::move(message.body());
    in.request.hang_up = hang_up_check(conn.socket.native_handle());
    in.method = std::string(view(message.method_string()));
    in.version = message.version();
    in.body_unread = in.request.body_error_status.has_value() || !parser.is_done();
    in.keep_alive = message.keep_alive() && !in.body_unread;
    co_return std::move(in);
}

// Whether the request is refused before its route: without the credentials asked for, or for a
// path no route knows.
bool refused_before_route(const Incoming& in) {
    return !in.unauthorized.empty() || in.match.kind == RouteMatch::Kind::NotFound;
}

// The answer to a request refused before its route: 401 or 404.
Response refusal(const Incoming& in, const Connection& conn, const ConnectionGuard& guard) {
    if (!in.unauthorized.empty()) {
        return guard.refuse(in.unauthorized,
                            in.method,
                            in.route != nullptr ? in.route->pattern : std::string_view(),
                            peer_text(conn.socket));
    }
    if (log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget,
                   nullptr,
                   "Refused a request from {} with 404: no route for {} {}",
                   peer_text(conn.socket),
                   in.method,
                   in.request.target);
    }
    Response res;
    res.status = 404;
    return res;
}

// Who sent the request, as far as the trace layer needs to know.
Caller caller_of(Incoming& in, const Connection& conn, const ConnectionGuard& guard) {
    Caller caller;
    if (log::enabled(log::Level::Debug, kTarget)) {
        caller.peer = peer_text(conn.socket);
    }
    caller.client_cn = guard.client().common_name;
    caller.token_name = std::move(in.token_name);
    return caller;
}

// An accepted socket made ready to serve. An answer goes out in one write, so Nagle's algorithm has
// nothing to merge. It would only hold back the answer to a pipelined request until the client
// acknowledges the one before, which a client delays by some 40 ms.
std::shared_ptr<Connection> accepted(tcp::socket socket, const ConnectionLimits& limits) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    return Connection::open(std::move(socket), limits);
}

void close(Connection& conn) {
    conn.watchdog.stop();
    boost::system::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.socket.close(ignored);
}

// Serves requests on `stream` (the connection's socket, or TLS over it) until the connection is to
// close; true when it still is to be closed (not drained after an unread body).
template <class Stream>
net::awaitable<bool> serve_requests(Stream& stream,
                                    Connection& conn,
                                    store::RedisRepo repo,
                                    ConnectionSet& connections,
                                    const ConnectionGuard& guard) {
    const ConnectionLimits& limits = connections.limits();
    metrics::Metrics* const metrics = repo.metrics();
    beast::flat_buffer buffer(kMaxBufferedInput);
    fmt::memory_buffer head;  // each answer's status line and header fields
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request: the idle limit applies, and a stop closes now.
            if (connections.stopping()) {
                break;
            }
            conn.idle = true;
            conn.watchdog.set(limits.idle_timeout);
            // A read, not a wait for readability: a read is tried at once and, when nothing is
            // there yet, queued without touching the poller, where a wait re-registers the socket
            // every time.
            auto [wec, wn] = co_await stream.async_read_some(
                buffer.prepare(beast::read_size(buffer, kMaxBufferedInput)), kTuple);
            buffer.commit(wn);
            conn.idle = false;
            if (wec || conn.watchdog.timed_out() || connections.stopping()) {
                break;
            }
        }
        // From its first byte on, the whole request must arrive within the request limit.
        conn.watchdog.set(limits.request_timeout);
        auto in = co_await read_request(stream, conn, buffer, metrics, guard);
        if (!in) {
            break;
        }
        conn.watchdog.clear();
        // A large body grew the input buffer; a request that waits (on Redis, say) should not keep
        // that room on top of its body. Small requests never come near the bound.
        if (buffer.capacity() > kKeptInputCapacity) {
            buffer.shrink_to_fit();
        }
        // A refusal needs no frame; a routed request gets the trace layer's, the first of its own.
        // Named pieces, not temporaries in a conditional around the co_await: GCC 12 destroys
        // those twice inside coroutines.
        Response res;
        if (refused_before_route(*in)) {
            res = refusal(*in, conn, guard);
        } else {
            Caller caller = caller_of(*in, conn, guard);
            res = co_await traced(std::move(in->match),
                                  std::move(in->method),
                                  repo,
                                  std::move(in->request),
                                  std::move(caller));
        }
        // A stopping server answers what it has read and closes.
        const bool keep_alive = in->keep_alive && !connections.stopping();
        // A client that does not take its answer is given the request time to do so.
        boost::system::error_code wec;
        if (res.stream) {
            if (!co_await write_streamed(stream,
                                         conn.watchdog,
                                         head,
                                         res,
                                         in->version,
                                         keep_alive,
                                         limits.request_timeout)) {
                wec = net::error::connection_aborted;
            }
        } else {
            conn.watchdog.set(limits.request_timeout);
            auto [ec, n] = co_await write_answer(stream, head, res, in->version, keep_alive);
            conn.watchdog.clear();
            wec = ec;
        }
        record(metrics, in->route, res.status, in->started);
        if (!wec && in->body_unread) {
            conn.watchdog.stop();
            co_await drain_and_close(conn.socket);
            co_return false;
        }
        if (wec || !keep_alive) {
            break;
        }
    }
    co_return true;
}

// The TLS handshake within the request time, then the requests; a failed handshake is counted
// and the connection closed.
net::awaitable<bool> serve_tls(Connection& conn,
                               store::RedisRepo repo,
                               ConnectionSet& connections,
                               ConnectionGuard& guard) {
    TlsStream stream(conn.socket, *guard.config().tls);
    conn.watchdog.set(connections.limits().request_timeout);
    auto [ec] = co_await stream.async_handshake(TlsStream::server, kTuple);
    conn.watchdog.clear();
    if (ec) {
        handshake_failed(repo.metrics(), peer_text(conn.socket), ec);
        co_return true;
    }
    if (guard.config().client_certificates) {
        guard.set_client(client_certificate(stream));
    }
    co_return co_await serve_requests(stream, conn, std::move(repo), connections, guard);
}

}  // namespace

net::awaitable<void> serve_connection(tcp::socket socket,
                                      store::RedisRepo repo,
                                      std::shared_ptr<ConnectionSet> connections,
                                      std::shared_ptr<const SecurityConfig> security) {
    auto conn = accepted(std::move(socket), connections->limits());
    ConnectionEntry entry(*connections, conn);
    metrics::OpenConnection counted(repo.metrics());
    ConnectionGuard guard(std::move(security));
    // The plain path keeps the socket's own type: no TLS layer, not even an empty one.
    bool to_close = true;
    if (guard.config().tls) {
        to_close = co_await serve_tls(*conn, repo, *connections, guard);
    } else {
        to_close = co_await serve_requests(conn->socket, *conn, repo, *connections, guard);
    }
    if (to_close) {
        close(*conn);
    }
}

}  // namespace velkor::http
