/*
 * Sends the probe request over TLS on a socket the caller has connected and hands back what a
 * single read returns. exchange_over_tls drives the steps in order: client_context picks the
 * certificates to trust, name_host sets the expected name, then come handshake, write and read.
 * The name must be set before SSL_connect, since it goes out in the first handshake message and is
 * checked during the handshake. Failures come back as command errors, with OpenSSL's error queue
 * supplying the detail where it has one.
 */
#include "cli/tls_probe.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace velkor::cli {

namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Connection = std::unique_ptr<SSL, decltype(&SSL_free)>;

bool is_ip_literal(const std::string& host) {
    // Sixteen bytes fit an IPv6 address, the larger of the two forms; the parsed bytes themselves
    // are not used.
    unsigned char scratch[16];
    return ::inet_pton(AF_INET, host.c_str(), scratch) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// OpenSSL's reason for the last failure, or `fallback`.
std::string openssl_reason(std::string_view fallback) {
    // ERR_get_error takes the oldest entry off this thread's queue; the rest are dropped so that a
    // later failure cannot report them as its own.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

app::CliResult<Context> client_context(const ProbeTrust& trust) {
    Context ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        return app::command_error(openssl_reason("cannot create a TLS context"));
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A CA file wins over the server's certificate when both are given; with neither, OpenSSL's
    // default locations decide.
    const std::optional<std::string>& file = trust.ca_file ? trust.ca_file : trust.server_cert;
    if (!file) {
        SSL_CTX_set_default_verify_paths(ctx.get());
        return ctx;
    }
    if (SSL_CTX_load_verify_locations(ctx.get(), file->c_str(), nullptr) != 1) {
        return app::command_error(
            fmt::format("cannot load {}: {}", *file, openssl_reason("not a PEM certificate")));
    }
    if (!trust.ca_file) {
        // The server's own certificate is the anchor: the chain may stop short of a root.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    }
    return ctx;
}

// Names the host to check the certificate against (when a CA is trusted) and to the server.
void name_host(SSL* ssl, const std::string& host, const ProbeTrust& trust) {
    // False only when server_cert is the sole anchor: trust then rests on that certificate,
    // whatever name it carries.
    const bool check_name = trust.ca_file.has_value() || !trust.server_cert;
    if (is_ip_literal(host)) {
        if (check_name) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        }
        // SNI carries DNS names, not addresses, so an IP literal returns before the extension is
        // set.
        return;
    }
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (check_name) {
        SSL_set1_host(ssl, host.c_str());
    }
}

}  // namespace

app::CliResult<std::string> exchange_over_tls(int fd,
                                              const std::string& host,
                                              const ProbeTrust& trust,
                                              std::size_t window) {
    auto ctx = client_context(trust);
    if (!ctx) {
        return ctx.error();
    }
    Connection ssl(SSL_new(ctx->get()), SSL_free);
    // SSL_set_fd leaves ownership of `fd` with the caller: freeing the connection does not close
    // the socket.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        return app::command_error(openssl_reason("cannot set up TLS"));
    }
    name_host(ssl.get(), host, trust);
    if (SSL_connect(ssl.get()) != 1) {
        // The verify result is read first because it names the certificate problem precisely; this
        // branch skips openssl_reason, so it must empty the queue itself.
        long verdict = SSL_get_verify_result(ssl.get());
        if (verdict != X509_V_OK) {
            ERR_clear_error();
            return app::command_error(fmt::format("TLS certificate verify failed: {}",
                                                  X509_verify_cert_error_string(verdict)));
        }
        return app::command_error(
            fmt::format("TLS handshake failed: {}", openssl_reason("the server closed")));
    }
    if (SSL_write(ssl.get(), kProbeRequest.data(), static_cast<int>(kProbeRequest.size())) <= 0) {
        return app::command_error(openssl_reason("failed to write whole buffer"));
    }
    std::vector<char> buf(window);
    int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) {
        return app::command_error(openssl_reason("no answer"));
    }
    // Built from pointer and length, so the answer needs no terminator and may be shorter than
    // `window`.
    return app::CliResult<std::string>(
        boost::system::in_place_value, buf.data(), static_cast<std::size_t>(n));
}

}  // namespace velkor::cli
