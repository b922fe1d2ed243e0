#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "metrics/metrics.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// Accepts scrapers on the metrics listener until the process ends. The listener answers only
/// `GET /metrics` (404 for another path, 405 for another method), so the API's routes stay
/// exactly as they are and a scraper never shares their connections.
net::awaitable<void> serve_metrics(net::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<metrics::Metrics> metrics);

}  // namespace velkor::http
