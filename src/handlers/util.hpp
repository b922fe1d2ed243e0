#pragma once

#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"
#include "http/message.hpp"
#include "models/util.hpp"
#include "store/redis_repo.hpp"

namespace velkor::handlers {

namespace net = boost::asio;

/// GET /: the banner the health probe reads. Touches neither Redis nor the body.
net::awaitable<http::Response> root(store::RedisRepo repo, http::Request request);

/// POST /heartbeat: restarts the expiry of a registration.
net::awaitable<Result<models::HeartbeatResponse>> heartbeat(store::RedisRepo repo,
                                                            models::HeartbeatBody body);

/// POST /get_redis_address: the Redis URL a client on another host can reach. No Redis command.
net::awaitable<Result<models::GetRedisAddressResponse>> get_redis_address(
    store::RedisRepo repo, models::GetRedisAddressBody body);

}  // namespace velkor::handlers
