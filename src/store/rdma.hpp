#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "models/rdma.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

/// Stores the region's descriptor under "mr:{agent_name}:{mr_name}" (plain SET, no expiry).
net::awaitable<Result<void>> register_mr(RedisRepo repo,
                                         std::optional<std::string> scope,
                                         models::RegisterMrBody body);

/// The descriptor of `dst`'s region; nothing when the key is missing or not a descriptor.
net::awaitable<Result<std::optional<models::MrInfo>>> get_mr_info(RedisRepo repo,
                                                                  std::optional<std::string> scope,
                                                                  std::string dst,
                                                                  std::string mr_name);

}  // namespace velkor::store
