#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// Serves the requests of one accepted connection until the peer closes it or asks to.
net::awaitable<void> serve_connection(net::ip::tcp::socket socket, store::RedisRepo repo);

/// A duration the way the request-failure line prints it: "1.234ms", "87.5µs", "2s".
std::string format_latency(std::chrono::nanoseconds d);

}  // namespace velkor::http
