#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "http/message.hpp"
#include "http/router.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// The trace layer around a matched route: the request span, the "Incoming request" and "api done"
/// lines, the failure line for 5xx answers, and 405 for a known path with another method. A handler
/// that throws answers 500 instead of taking the process down. A 4xx answer gets a DEBUG line with
/// its reason and the client's address (`peer`).
net::awaitable<Response> traced(RouteMatch match,
                                std::string method,
                                store::RedisRepo repo,
                                Request request,
                                std::string peer = {});

/// A duration the way the request-failure line prints it: "1.234ms", "87.5µs", "2s".
std::string format_latency(std::chrono::nanoseconds d);

}  // namespace velkor::http
