#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "redis/redis_url.hpp"
#include "redis/resp.hpp"

struct redisContext;

namespace velkor::redis {

/// One blocking Redis connection for short-lived command-line clients: one command out, one reply
/// back, on the calling thread. Not shared and not pooled.
class BlockingClient {
public:
    /// Connects, then authenticates and selects the database the URL names.
    static RedisResult<BlockingClient> connect(const RedisUrl& url);

    BlockingClient(BlockingClient&&) noexcept;
    BlockingClient& operator=(BlockingClient&&) noexcept;
    ~BlockingClient();

    /// Sends one command and waits for its reply. An error reply of the server is a reply, not an
    /// error; an I/O or protocol failure is an error and leaves the client unusable.
    RedisResult<RespValue> exec(std::span<const std::string_view> args);

private:
    struct Free {
        void operator()(redisContext* ctx) const;
    };
    explicit BlockingClient(std::unique_ptr<redisContext, Free> ctx) : ctx_(std::move(ctx)) {}

    std::unique_ptr<redisContext, Free> ctx_;
};

}  // namespace velkor::redis
