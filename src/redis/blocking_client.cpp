#include "redis/blocking_client.hpp"

#include <hiredis/hiredis.h>

#include <string>
#include <vector>

namespace velkor::redis {

namespace {

// The reader builds `RespValue`s itself, so a large reply is copied once, out of the read
// buffer, rather than into hiredis's reply objects first. A child is written into the slot of its
// parent array, which is sized when the array's length line arrives and never moves.

// A bogus length line would otherwise ask for gigabytes before any element arrives.
constexpr int kMaxArrayElements = 1 << 24;

RespValue* place(const redisReadTask* task, RespValue value) noexcept {
    try {
        if (task->parent == nullptr) {
            return new RespValue(std::move(value));
        }
        auto* parent = static_cast<RespValue*>(task->parent->obj);
        auto& slot = std::get<RespArray>(parent->value)[static_cast<std::size_t>(task->idx)];
        slot = std::move(value);
        return &slot;
    } catch (...) {
        return nullptr;  // reported by the reader as out of memory
    }
}

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
    try {
        std::string text(str, len);
        switch (task->type) {
            case REDIS_REPLY_ERROR:
                return place(task, {ErrorReply{std::move(text)}});
            case REDIS_REPLY_STATUS:
                return place(task, {SimpleString{std::move(text)}});
            default:
                return place(task, {BulkString{std::move(text)}});
        }
    } catch (...) {
        return nullptr;
    }
}

void* create_array(const redisReadTask* task, int elements) {
    if (elements < 0 || elements > kMaxArrayElements) {
        return nullptr;
    }
    try {
        return place(task, {RespArray(static_cast<std::size_t>(elements))});
    } catch (...) {
        return nullptr;
    }
}

void* create_integer(const redisReadTask* task, long long value) {
    return place(task, {static_cast<std::int64_t>(value)});
}

void* create_nil(const redisReadTask* task) {
    return place(task, {Nil{}});
}

// Called for whole replies only: children belong to their parent.
void free_reply(void* reply) {
    delete static_cast<RespValue*>(reply);
}

redisReplyObjectFunctions kReplyFunctions = {
    create_string, create_array, create_integer, create_nil, free_reply};

RedisError context_error(const redisContext* ctx) {
    auto kind = ctx->err == REDIS_ERR_PROTOCOL ? RedisError::Kind::Protocol : RedisError::Kind::Io;
    std::string text = ctx->errstr[0] != '\0' ? ctx->errstr : "connection lost";
    return {kind, std::move(text)};
}

RedisResult<void> expect_ok(RedisResult<RespValue> reply) {
    if (!reply) {
        return reply.error();
    }
    if (const auto* err = std::get_if<ErrorReply>(&reply->value)) {
        return RedisError{RedisError::Kind::Reply, err->text};
    }
    return {};
}

}  // namespace

void BlockingClient::Free::operator()(redisContext* ctx) const {
    redisFree(ctx);
}

BlockingClient::BlockingClient(BlockingClient&&) noexcept = default;
BlockingClient& BlockingClient::operator=(BlockingClient&&) noexcept = default;
BlockingClient::~BlockingClient() = default;

RedisResult<BlockingClient> BlockingClient::connect(const RedisUrl& url) {
    // This client has no TLS: refuse before a password could go out in clear text.
    if (url.tls) {
        return RedisError{RedisError::Kind::Io,
                          "TLS (rediss://) is not supported by this client yet"};
    }
    std::unique_ptr<redisContext, Free> ctx(redisConnect(url.host.c_str(), url.port));
    if (!ctx) {
        return RedisError{RedisError::Kind::Io, "cannot allocate a Redis context"};
    }
    if (ctx->err != 0) {
        return context_error(ctx.get());
    }
    ctx->reader->fn = &kReplyFunctions;
    BlockingClient client(std::move(ctx));
    if (url.password) {
        std::vector<std::string_view> auth{"AUTH"};
        if (url.username) {
            auth.push_back(*url.username);
        }
        auth.push_back(*url.password);
        if (auto ok = expect_ok(client.exec(auth)); !ok) {
            return ok.error();
        }
    }
    if (url.db != 0) {
        auto db = std::to_string(url.db);
        std::string_view select[] = {"SELECT", db};
        if (auto ok = expect_ok(client.exec(select)); !ok) {
            return ok.error();
        }
    }
    return client;
}

RedisResult<RespValue> BlockingClient::exec(std::span<const std::string_view> args) {
    if (ctx_->err != 0) {
        return context_error(ctx_.get());
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (auto arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    void* raw =
        redisCommandArgv(ctx_.get(), static_cast<int>(args.size()), argv.data(), lengths.data());
    if (raw == nullptr) {
        return context_error(ctx_.get());
    }
    std::unique_ptr<RespValue> reply(static_cast<RespValue*>(raw));
    return std::move(*reply);
}

}  // namespace velkor::redis
