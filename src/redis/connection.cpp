#include "redis/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "redis/tls_context.hpp"

namespace velkor::redis {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

Connection::Connection(net::ip::tcp::socket socket) : socket_(std::move(socket)), in_(kReadChunk) {}

Connection::Connection(std::unique_ptr<TlsStream> tls)
    : socket_(tls->get_executor()), tls_(std::move(tls)), in_(kReadChunk) {}

Connection::~Connection() = default;

net::ip::tcp::socket& Connection::tcp_socket() {
    return tls_ ? tls_->next_layer() : socket_;
}

net::awaitable<RedisResult<std::unique_ptr<Connection>>> Connection::open(
    net::any_io_executor ex, RedisUrl url, std::shared_ptr<net::ssl::context> tls) {
    if (url.tls && !tls) {
        co_return RedisError{RedisError::Kind::Io, "rediss:// needs a TLS context"};
    }
    net::ip::tcp::socket socket(ex);
    boost::system::error_code ec;
    auto address = net::ip::make_address(url.host, ec);
    if (!ec) {
        std::tie(ec) = co_await socket.async_connect({address, url.port}, kTuple);
    } else {
        net::ip::tcp::resolver resolver(ex);
        auto [rec, endpoints] =
            co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
        if (rec) {
            co_return RedisError{RedisError::Kind::Io, rec.message()};
        }
        std::tie(ec, std::ignore) = co_await net::async_connect(socket, endpoints, kTuple);
    }
    if (ec) {
        co_return RedisError{RedisError::Kind::Io, ec.message()};
    }

    // Commands are small and each waits for its reply: send them at once, as Redis clients do.
    socket.set_option(net::ip::tcp::no_delay(true), ec);
    std::unique_ptr<Connection> conn;
    if (url.tls) {
        auto stream = std::make_unique<TlsStream>(std::move(socket), *tls);
        if (auto failed = co_await tls_handshake(*stream, url.host)) {
            co_return RedisError{RedisError::Kind::Io, failed.message()};
        }
        conn = std::make_unique<Connection>(std::move(stream));
    } else {
        conn = std::make_unique<Connection>(std::move(socket));
    }
    auto expect_ok = [](RedisResult<RespValue> reply) -> RedisResult<void> {
        if (!reply) {
            return reply.error();
        }
        if (const auto* err = std::get_if<ErrorReply>(&reply->value)) {
            return RedisError{RedisError::Kind::Reply, err->text};
        }
        return {};
    };
    if (url.password) {
        // No co_await inside ?: here: GCC 12 miscompiles that.
        RedisResult<RespValue> reply = RedisError{RedisError::Kind::Io, "AUTH was not sent"};
        if (url.username) {
            reply = co_await conn->exec(command("AUTH", *url.username, *url.password));
        } else {
            reply = co_await conn->exec(command("AUTH", *url.password));
        }
        if (auto ok = expect_ok(std::move(reply)); !ok) {
            co_return ok.error();
        }
    }
    if (url.db != 0) {
        auto db = std::to_string(url.db);
        if (auto ok = expect_ok(co_await conn->exec(command("SELECT", db))); !ok) {
            co_return ok.error();
        }
    }
    co_return std::move(conn);
}

net::awaitable<RedisResult<RespValue>> Connection::exec(std::span<const std::string_view> args) {
    if (broken_) {
        co_return RedisError{RedisError::Kind::Io, "connection is broken"};
    }
    out_.clear();
    resp::encode(out_, args);
    boost::system::error_code ec;
    if (tls_) {
        std::tie(ec, std::ignore) = co_await net::async_write(*tls_, net::buffer(out_), kTuple);
    } else {
        std::tie(ec, std::ignore) = co_await net::async_write(socket_, net::buffer(out_), kTuple);
    }
    if (ec) {
        co_return io_failure(ec);
    }
    co_return co_await read_reply();
}

net::awaitable<RedisResult<RespValue>> Connection::read_reply() {
    for (;;) {
        auto next = parser_.next();
        if (!next) {
            broken_ = true;
            co_return next.error();
        }
        if (*next) {
            co_return std::move(**next);
        }
        boost::system::error_code ec;
        std::size_t n = 0;
        // No co_await inside ?: here: GCC 12 miscompiles that.
        if (tls_) {
            std::tie(ec, n) = co_await tls_->async_read_some(net::buffer(in_), kTuple);
        } else {
            std::tie(ec, n) = co_await socket_.async_read_some(net::buffer(in_), kTuple);
        }
        if (ec) {
            co_return io_failure(ec);
        }
        parser_.feed(std::string_view(in_.data(), n));
    }
}

RedisError Connection::io_failure(const boost::system::error_code& ec) {
    broken_ = true;
    if (tls_) {
        return {RedisError::Kind::Io, describe_tls_failure(*tls_, ec)};
    }
    return {RedisError::Kind::Io,
            ec == net::error::eof ? "connection closed by server" : ec.message()};
}

bool Connection::alive() const {
    if (broken_) {
        return false;
    }
    char byte;
    // Under TLS too: a server that closes sends its alert and FIN, and nothing is ever pending
    // between two commands once the first reply was read.
    auto fd = const_cast<Connection*>(this)->tcp_socket().native_handle();
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    // 0: the server closed the connection. More: bytes nobody is waiting for.
    return false;
}

}  // namespace velkor::redis
