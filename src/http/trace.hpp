#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "http/message.hpp"
#include "http/router.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// Who sent a request, as far as is known, for the request span and the refusal line.
struct Caller {
    /// The client's address; only needed at DEBUG.
    std::string peer;
    /// The verified client certificate's common name.
    std::string client_cn;
    /// The name of the bearer token presented.
    std::string token_name;
};

/// The trace layer around a matched route: the request span, the "Incoming request" and "api done"
/// lines, the failure line for 5xx answers, and 405 for a known path with another method. A handler
/// that throws answers 500 instead of taking the process down. A 4xx answer gets a DEBUG line with
/// its reason and the client's address. The client's certificate name and token name, when known,
/// go into the span.
net::awaitable<Response> traced(RouteMatch match,
                                std::string method,
                                store::RedisRepo repo,
                                Request request,
                                Caller caller = {});

/// A duration the way the request-failure line prints it: "1.234ms", "87.5µs", "2s".
std::string format_latency(std::chrono::nanoseconds d);

}  // namespace velkor::http
