#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/command_error.hpp"
#include "http/api_security.hpp"
#include "http/connection.hpp"
#include "metrics/metrics.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// Accepts scrapers on the metrics listener until the process ends. The listener answers only `GET
/// /metrics` (404 for another path, 405 for another method), so the API's routes stay exactly as
/// they are and a scraper never shares their connections. A connection has the API's time limits,
/// and only a few are served at once: past that, one is closed as soon as it is accepted. With
/// `security`, scrapers speak HTTPS with the API's certificate (as reloaded); without it, plain
/// HTTP.
net::awaitable<void> serve_metrics(net::ip::tcp::acceptor acceptor,
                                   ConnectionLimits limits,
                                   std::shared_ptr<metrics::Metrics> metrics,
                                   std::shared_ptr<SecurityState> security = nullptr);

/// Listens on `host`:`port` and serves scrapers there on `ex`; the error that stops the start when
/// the address is not one or cannot be listened on.
std::optional<app::CommandError> start_metrics_listener(net::io_context::executor_type ex,
                                                        const std::string& host,
                                                        std::uint16_t port,
                                                        ConnectionLimits limits,
                                                        std::shared_ptr<metrics::Metrics> metrics,
                                                        std::shared_ptr<SecurityState> security);

}  // namespace velkor::http
