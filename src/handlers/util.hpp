#pragma once

#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"
#include "models/util.hpp"
#include "store/redis_repo.hpp"

namespace velkor::handlers {

namespace net = boost::asio;

/// POST /heartbeat: restarts the expiry of a registration.
net::awaitable<Result<models::HeartbeatResponse>> heartbeat(store::RedisRepo repo,
                                                            models::HeartbeatBody body);

/// POST /get_redis_address: the Redis URL a client on another host can reach. No Redis command.
net::awaitable<Result<models::GetRedisAddressResponse>> get_redis_address(
    store::RedisRepo repo, models::GetRedisAddressBody body);

}  // namespace velkor::handlers
