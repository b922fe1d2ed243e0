#include "redis/tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velkor::redis {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

RedisError setup_error(std::string message) {
    return {RedisError::Kind::Io, "TLS setup: " + std::move(message)};
}

class VerifyCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "x509 verify"; }
    std::string message(int verdict) const override {
        return std::string("certificate verify failed: ") +
               ::X509_verify_cert_error_string(verdict);
    }
};

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

RedisResult<std::shared_ptr<ssl::context>> make_tls_context(const TlsOptions& options) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Only what is still considered safe; Redis itself offers TLS 1.2 and 1.3.
    ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);

    boost::system::error_code ec;
    if (options.insecure) {
        ctx->set_verify_mode(ssl::verify_none);
    } else {
        ctx->set_verify_mode(ssl::verify_peer);
        // A CA file replaces the system's trust store, as in other Redis clients: the operator
        // names the one authority that signs the server.
        if (options.ca_cert) {
            ctx->load_verify_file(*options.ca_cert, ec);
            if (ec) {
                return setup_error("cannot load the CA file " + *options.ca_cert + ": " +
                                   ec.message());
            }
        } else {
            ctx->set_default_verify_paths(ec);
            if (ec) {
                return setup_error("cannot load the system's trusted CAs: " + ec.message());
            }
        }
    }

    if (options.cert.has_value() != options.key.has_value()) {
        return setup_error(options.cert ? "a client certificate needs its private key"
                                        : "a private key needs its client certificate");
    }
    if (options.cert) {
        ctx->use_certificate_chain_file(*options.cert, ec);
        if (ec) {
            return setup_error("cannot load the client certificate " + *options.cert + ": " +
                               ec.message());
        }
        ctx->use_private_key_file(*options.key, ssl::context::pem, ec);
        if (ec) {
            return setup_error("cannot load the private key " + *options.key + ": " + ec.message());
        }
        if (::SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
            return setup_error("the private key " + *options.key +
                               " does not belong to the client certificate " + *options.cert);
        }
    }
    return ctx;
}

RedisResult<void> prepare_tls_stream(TlsSocket& stream, const std::string& host) {
    SSL* ssl = stream.native_handle();
    bool verify = (::SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
    if (is_ip_literal(host)) {
        // An IP address is never sent as a server name (names only), and the certificate has
        // to list it among its IP addresses; a DNS name that reads the same does not count.
        if (verify && ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str()) != 1) {
            return setup_error("cannot check the certificate against " + host);
        }
        return {};
    }
    if (::SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return setup_error("cannot send the server name " + host);
    }
    if (verify) {
        // OpenSSL's own check during the handshake, rather than a verify callback, so that a
        // mismatch is reported as such in the verify result.
        ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (::SSL_set1_host(ssl, host.c_str()) != 1) {
            return setup_error("cannot check the certificate against " + host);
        }
    }
    return {};
}

net::awaitable<boost::system::error_code> tls_handshake(TlsSocket& stream,
                                                        const std::string& host) {
    if (auto prepared = prepare_tls_stream(stream, host); !prepared) {
        co_return make_error_code(boost::system::errc::invalid_argument);
    }
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client,
                                                net::as_tuple(net::use_awaitable));
    co_return ec ? tls_failure(stream, ec) : ec;
}

const boost::system::error_category& tls_verify_category() {
    static const VerifyCategory category;
    return category;
}

boost::system::error_code tls_failure(TlsSocket& stream, const boost::system::error_code& ec) {
    long verdict = ::SSL_get_verify_result(stream.native_handle());
    if (verdict != X509_V_OK) {
        return {static_cast<int>(verdict), tls_verify_category()};
    }
    return ec;
}

std::string describe_tls_failure(TlsSocket& stream, const boost::system::error_code& ec) {
    auto cause = tls_failure(stream, ec);
    if (cause == net::error::eof || cause == ssl::error::stream_truncated) {
        return "connection closed by server";
    }
    return cause.message();
}

TlsStream::TlsStream(net::any_io_executor ex, std::shared_ptr<ssl::context> context)
    : context_(std::move(context)), stream_(std::move(ex), *context_) {}

net::awaitable<boost::system::error_code> TlsStream::connect(const RedisUrl& url) {
    if (auto ec = co_await connect_tcp(stream_.next_layer(), url)) {
        co_return ec;
    }
    co_return co_await tls_handshake(stream_, url.host);
}

net::awaitable<IoResult> TlsStream::read_some(net::mutable_buffer buffer) {
    auto [ec, n] = co_await stream_.async_read_some(buffer, net::as_tuple(net::use_awaitable));
    // A server that hangs up without TLS's closing message has still just closed.
    if (ec == ssl::error::stream_truncated) {
        ec = net::error::eof;
    } else if (ec) {
        ec = tls_failure(stream_, ec);
    }
    co_return IoResult{ec, n};
}

net::awaitable<IoResult> TlsStream::write(const std::vector<net::const_buffer>& buffers) {
    co_return co_await net::async_write(stream_, buffers, net::as_tuple(net::use_awaitable));
}

void TlsStream::close() {
    // As the plain stream does: a reset, so that nothing written after a time-out still reaches
    // the server. No TLS close message: the connection is being dropped, not ended politely.
    boost::system::error_code ignored;
    auto& socket = stream_.next_layer();
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

RedisResult<StreamFactory> tls_streams(const TlsOptions& options) {
    auto context = make_tls_context(options);
    if (!context) {
        return context.error();
    }
    return StreamFactory([context = std::move(*context)](net::any_io_executor ex) {
        return std::unique_ptr<Stream>(std::make_unique<TlsStream>(std::move(ex), context));
    });
}

}  // namespace velkor::redis
