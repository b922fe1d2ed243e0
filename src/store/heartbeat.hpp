#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

/// Restarts the 60-second life of "{entity_type}:{entity_id}"; false when there is no such key.
net::awaitable<Result<bool>> heartbeat(RedisRepo repo,
                                       std::string entity_type,
                                       std::string entity_id,
                                       std::optional<std::string> scope);

/// Restarts the life of `key` at `ttl_seconds`; false when there is no such key.
net::awaitable<Result<bool>> refresh_ttl(RedisRepo repo,
                                         std::string key,
                                         std::uint64_t ttl_seconds);

}  // namespace velkor::store
