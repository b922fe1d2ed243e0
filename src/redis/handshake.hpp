#pragma once

#include <vector>

#include "redis/redis_url.hpp"
#include "redis/request.hpp"
#include "redis/resp.hpp"

namespace velkor::redis {

/// What a new connection sends before anything else: AUTH when the URL has a password, SELECT
/// when it names a database other than 0, and ROLE last when `ask_role` (a master found through
/// Sentinels must prove it is one). Empty when none is needed.
Request handshake_request(const RedisUrl& url, bool ask_role = false);

/// The handshake succeeded when none of its replies is an error.
RedisResult<void> check_handshake(const std::vector<RespValue>& replies);

}  // namespace velkor::redis
