/*
 * Runs Redis commands synchronously on one hiredis context. `connect` prepares the context and
 * sends the handshake through `exec_batch`, the same path callers use afterwards, and `exec` is
 * that path limited to one reply. A failure stays recorded in the context, so later requests
 * return it at once without touching the socket.
 */
#include "redis/blocking_client.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "redis/handshake.hpp"

namespace velkor::redis {

namespace {

// A Redis that accepts and never answers (stopped, or not Redis at all) must not hang a command
// line tool: the connection and every reply have this long.
constexpr int kTimeLimitSeconds = 5;
constexpr timeval kTimeLimit{kTimeLimitSeconds, 0};

RedisError context_error(const redisContext* ctx) {
    auto kind = ctx->err == REDIS_ERR_PROTOCOL ? RedisError::Kind::Protocol : RedisError::Kind::Io;
    std::string text = ctx->errstr[0] != '\0' ? ctx->errstr : "connection lost";
    return {kind, std::move(text)};
}

}  // namespace

void BlockingClient::Free::operator()(redisContext* ctx) const {
    redisFree(ctx);
}

BlockingClient::BlockingClient(BlockingClient&&) noexcept = default;
BlockingClient& BlockingClient::operator=(BlockingClient&&) noexcept = default;
BlockingClient::~BlockingClient() = default;

RedisResult<BlockingClient> BlockingClient::connect(const RedisUrl& url) {
    std::unique_ptr<redisContext, Free> ctx(
        redisConnectWithTimeout(url.host.c_str(), url.port, kTimeLimit));
    // hiredis returns null only when allocation fails; a refused or timed-out connection comes
    // back as a context with `err` set.
    if (!ctx) {
        return RedisError{RedisError::Kind::Io, "cannot allocate a Redis context"};
    }
    if (ctx->err != 0) {
        return context_error(ctx.get());
    }
    // The limit given while connecting does not cover later traffic; this one bounds each socket
    // read and write.
    if (redisSetTimeout(ctx.get(), kTimeLimit) != REDIS_OK) {
        return context_error(ctx.get());
    }
    // Must be installed before the first reply is read: hiredis then builds `RespValue` objects,
    // which `exec_batch` relies on when it casts the raw pointer.
    ctx->reader->fn =
        static_cast<redisReplyObjectFunctions*>(const_cast<void*>(resp::reply_builder()));
    // The client owns the context from here on, so a failed handshake closes the connection on
    // return.
    BlockingClient client(std::move(ctx));
    auto handshake = handshake_request(url);
    if (!handshake.empty()) {
        auto replies = client.exec_batch(handshake);
        if (!replies) {
            return replies.error();
        }
        if (auto ok = check_handshake(*replies); !ok) {
            return ok.error();
        }
    }
    return client;
}

RedisResult<RespValue> BlockingClient::exec(const Request& request) {
    auto replies = exec_batch(request);
    if (!replies) {
        return replies.error();
    }
    // Checked after the replies are read, so a request of two commands still runs both and leaves
    // no reply behind for the next call.
    if (replies->size() != 1) {
        return RedisError{RedisError::Kind::Protocol, "expected one command"};
    }
    return std::move(replies->front());
}

RedisResult<std::vector<RespValue>> BlockingClient::exec_batch(const Request& request) {
    if (ctx_->err != 0) {
        return context_error(ctx_.get());
    }
    const auto& bytes = request.payload();
    // The payload is already in wire format and is only buffered here; the first `redisGetReply`
    // below sends it.
    if (redisAppendFormattedCommand(ctx_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
        return context_error(ctx_.get());
    }
    std::vector<RespValue> replies;
    replies.reserve(request.commands());
    // One reply is read per command. If the second of three fails, the first is discarded too and
    // the caller gets only the error.
    for (std::size_t i = 0; i < request.commands(); ++i) {
        void* raw = nullptr;
        // Cleared so that an EAGAIN left by an earlier call is not taken for a time-out.
        errno = 0;
        if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) {
            // The socket's time limit shows as a read or write that would block.
            const bool would_block = errno == EAGAIN || errno == EWOULDBLOCK ||
                                     std::string_view(ctx_->errstr) == std::strerror(EAGAIN);
            if (ctx_->err == REDIS_ERR_IO && would_block) {
                return RedisError{
                    RedisError::Kind::Io,
                    "no reply from Redis within " + std::to_string(kTimeLimitSeconds) + " s"};
            }
            return context_error(ctx_.get());
        }
        std::unique_ptr<RespValue> reply(static_cast<RespValue*>(raw));
        replies.push_back(std::move(*reply));
    }
    return replies;
}

}  // namespace velkor::redis
