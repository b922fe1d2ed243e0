#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/api_security.hpp"
#include "http/connection.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// Serves the requests of one accepted connection until the peer closes it or asks to, a time limit
/// runs out or the server stops. `security` says whether it speaks TLS and what each request must
/// show; the connection keeps it for its life, whatever a reload changes. The socket's executor
/// must run its handlers one at a time (an `io_context` run by one thread, or a strand).
net::awaitable<void> serve_connection(net::ip::tcp::socket socket,
                                      store::RedisRepo repo,
                                      std::shared_ptr<ConnectionSet> connections,
                                      std::shared_ptr<const SecurityConfig> security);

}  // namespace velkor::http
