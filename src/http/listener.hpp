#pragma once

// Listening sockets and the API's accept loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "http/api_security.hpp"
#include "http/connection.hpp"
#include "http/failure_throttle.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// Opens, binds (reusing the address) and listens; the first failure.
boost::system::error_code listen_on(net::ip::tcp::acceptor& acceptor,
                                    const net::ip::tcp::endpoint& endpoint);

/// An accept loop's failures (out of descriptors and the like): a pause instead of a spin, and a
/// log line at most once a minute, counting the failures it covers.
class AcceptFailures {
public:
    /// `listener` goes in front of its lines: empty for the API, "metrics " for the metrics
    /// listener.
    explicit AcceptFailures(std::string_view listener);

    /// Logs when due, then pauses before the next attempt.
    net::awaitable<void> failed(boost::system::error_code ec);
    /// An accept went through: says how many failures went unreported, if any.
    void succeeded();

private:
    std::string_view listener_;
    FailureThrottle throttle_;
};

/// Accepts API connections until the acceptor closes or the server stops, dealing them to the
/// threads' executors in turn; each connection stays on its thread for its life, and with the
/// security configuration in force when it was accepted.
net::awaitable<void> accept_loop(net::ip::tcp::acceptor& acceptor,
                                 std::vector<net::io_context::executor_type> shards,
                                 store::RedisRepo repo,
                                 std::shared_ptr<ConnectionSet> connections,
                                 std::shared_ptr<SecurityState> security);

}  // namespace velkor::http
