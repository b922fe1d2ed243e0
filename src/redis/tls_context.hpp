#pragma once

// TLS towards Redis: the process-wide client context built from the operator's options, the
// per-connection step that runs after the TCP connect (server name, host check, handshake), and
// the stream a connection of a rediss:// URL reads and writes through.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "redis/redis_error.hpp"
#include "redis/stream.hpp"
#include "redis/tls_options.hpp"

namespace velkor::redis {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

/// A client context for every connection of the process: TLS 1.2 or later, the peer verified
/// unless `insecure`, the client certificate loaded when given. Files are read here, once, so a
/// wrong path fails at start-up rather than at the first connection.
RedisResult<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const TlsOptions& options);

/// Names `host` to the server (SNI, for names only) and, when the context verifies, requires the
/// certificate to match it: a DNS name against the certificate's names, an IP literal against
/// its IP addresses. Call on a fresh stream before the handshake.
RedisResult<void> prepare_tls_stream(TlsSocket& stream, const std::string& host);

/// The client handshake on a connected stream, prepared for `host`. A refused certificate comes
/// back in `tls_verify_category`, so that its message says why: "certificate verify failed:
/// unable to get local issuer certificate".
boost::asio::awaitable<boost::system::error_code> tls_handshake(TlsSocket& stream,
                                                                const std::string& host);

/// The verdicts of the certificate check (OpenSSL's X509_V_ERR_* values).
const boost::system::error_category& tls_verify_category();

/// Why a TLS stream failed: the certificate check's verdict when that is what failed, else `ec`.
boost::system::error_code tls_failure(TlsSocket& stream, const boost::system::error_code& ec);

/// The same as text for a connection error; a server that hung up says so.
std::string describe_tls_failure(TlsSocket& stream, const boost::system::error_code& ec);

/// TLS over TCP. `connect` reaches the server as the plain stream does and then shakes hands,
/// all within the connection's time limit; reads and writes go through the TLS layer.
class TlsStream final : public Stream {
public:
    TlsStream(net::any_io_executor ex, std::shared_ptr<boost::asio::ssl::context> context);
    net::awaitable<boost::system::error_code> connect(const RedisUrl& url) override;
    net::awaitable<IoResult> read_some(net::mutable_buffer buffer) override;
    net::awaitable<IoResult> write(const std::vector<net::const_buffer>& buffers) override;
    void close() override;

private:
    std::shared_ptr<boost::asio::ssl::context> context_;  // outlives the stream that uses it
    TlsSocket stream_;
};

/// The streams of a client for a rediss:// URL, all sharing one context made from `options`.
/// The files are read now, so that a wrong one fails at start-up.
RedisResult<StreamFactory> tls_streams(const TlsOptions& options);

}  // namespace velkor::redis
