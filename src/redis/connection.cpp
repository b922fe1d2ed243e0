#include "redis/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <variant>

namespace velkor::redis {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

metrics::RedisOutcome outcome_of(const RedisResult<RespValue>& reply) {
    if (!reply) {
        return metrics::RedisOutcome::Failed;
    }
    if (std::holds_alternative<ErrorReply>(reply->value)) {
        return metrics::RedisOutcome::ErrorReply;
    }
    return metrics::RedisOutcome::Ok;
}

}  // namespace

Connection::Connection(net::ip::tcp::socket socket) : socket_(std::move(socket)), in_(kReadChunk) {}

net::awaitable<RedisResult<std::unique_ptr<Connection>>> Connection::open(net::any_io_executor ex,
                                                                          RedisUrl url) {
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
    auto conn = std::make_unique<Connection>(std::move(socket));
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
    auto started = std::chrono::steady_clock::now();
    out_.clear();
    resp::encode(out_, args);
    auto [ec, written] = co_await net::async_write(socket_, net::buffer(out_), kTuple);
    RedisResult<RespValue> reply = RedisError{RedisError::Kind::Io, "no reply read"};
    if (ec) {
        reply = io_failure(ec.message());
    } else {
        reply = co_await read_reply();
    }
    if (metrics_ != nullptr) {
        metrics_->redis_command(outcome_of(reply), std::chrono::steady_clock::now() - started);
    }
    co_return reply;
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
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(in_), kTuple);
        if (ec) {
            co_return io_failure(ec == net::error::eof ? "connection closed by server"
                                                       : ec.message());
        }
        parser_.feed(std::string_view(in_.data(), n));
    }
}

RedisError Connection::io_failure(std::string message) {
    broken_ = true;
    return {RedisError::Kind::Io, std::move(message)};
}

bool Connection::alive() const {
    if (broken_) {
        return false;
    }
    char byte;
    auto fd = const_cast<net::ip::tcp::socket&>(socket_).native_handle();
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    // 0: the server closed the connection. More: bytes nobody is waiting for.
    return false;
}

}  // namespace velkor::redis
