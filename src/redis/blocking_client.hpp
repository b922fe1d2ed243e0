#pragma once

#include <memory>
#include <vector>

#include "redis/redis_url.hpp"
#include "redis/request.hpp"
#include "redis/resp.hpp"

struct redisContext;

namespace velkor::redis {

/// One blocking Redis connection for short-lived command-line clients: a request out, its
/// replies back, on the calling thread. Not shared and not pooled.
class BlockingClient {
public:
    /// Connects, then authenticates and selects the database the URL names.
    static RedisResult<BlockingClient> connect(const RedisUrl& url);

    BlockingClient(BlockingClient&&) noexcept;
    BlockingClient& operator=(BlockingClient&&) noexcept;
    ~BlockingClient();

    /// Sends a one-command request and waits for its reply. An error reply of the server is a
    /// reply, not an error; an I/O or protocol failure is an error and leaves the client unusable.
    RedisResult<RespValue> exec(const Request& request);
    /// Sends every command of the request at once and waits for all their replies, in order.
    RedisResult<std::vector<RespValue>> exec_batch(const Request& request);

private:
    struct Free {
        void operator()(redisContext* ctx) const;
    };
    explicit BlockingClient(std::unique_ptr<redisContext, Free> ctx) : ctx_(std::move(ctx)) {}

    std::unique_ptr<redisContext, Free> ctx_;
};

}  // namespace velkor::redis
