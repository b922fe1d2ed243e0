#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// GET /: the banner the health probe reads. Touches neither Redis nor the body, so it lives here
/// beside the other HTTP types rather than among the handlers, which never see an HTTP message.
net::awaitable<Response> banner(store::RedisRepo repo, Request request);

}  // namespace velkor::http
