#pragma once

// The server side of HTTPS: the stream a TLS connection is served through, what its handshake
// showed of the client, and the report of a handshake that failed.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string_view>

#include "http/api_security.hpp"
#include "metrics/metrics.hpp"

namespace velkor::http {

/// TLS over the connection's own socket, which keeps its watchdog: cancelling the socket ends
/// what the TLS layer is doing on it.
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

/// The client certificate of a finished handshake, when one was shown and verified.
ClientCertificate client_certificate(TlsStream& stream);

/// Counts a failed handshake and logs it at DEBUG with the peer's address, at most one line a
/// second for the whole process (a port scanner or a plain-HTTP client would flood it), each line
/// saying how many failures it stands for.
void handshake_failed(metrics::Metrics* metrics,
                      std::string_view peer,
                      const boost::system::error_code& ec);

}  // namespace velkor::http
