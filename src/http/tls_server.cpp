/*
 * Reads the client's identity off a finished TLS handshake, and reports failed handshakes through
 * the metric first and then a log line throttled across all threads.
 */
#include "http/tls_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>

#include "http/failure_throttle.hpp"
#include "log/logger.hpp"

namespace velkor::http {

namespace {

constexpr auto kTarget = log::Target::Velkor;
constexpr auto kHandshakeLogInterval = std::chrono::seconds(1);

}  // namespace

ClientCertificate client_certificate(TlsStream& stream) {
    ClientCertificate client;
    SSL* ssl = stream.native_handle();
    X509* cert = SSL_get0_peer_certificate(ssl);
    // The null test must stay: OpenSSL also reports X509_V_OK when the peer sent no certificate.
    // The pointer is borrowed, so nothing is freed here.
    if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
        return client;
    }
    client.verified = true;
    std::array<char, 256> cn{};
    int n = X509_NAME_get_text_by_NID(
        X509_get_subject_name(cert), NID_commonName, cn.data(), static_cast<int>(cn.size()));
    // The result is -1 without a common name, which leaves it empty on a verified client; a name
    // over 255 bytes is cut to fit the terminating NUL.
    if (n > 0) {
        client.common_name.assign(cn.data(), static_cast<std::size_t>(n));
    }
    return client;
}

void handshake_failed(metrics::Metrics* metrics,
                      std::string_view peer,
                      const boost::system::error_code& ec) {
    if (metrics != nullptr) {
        metrics->tls_handshake_failed();
    }
    // Failures met while DEBUG is off never reach the throttle, so no later line includes them.
    if (!log::enabled(log::Level::Debug, kTarget)) {
        return;
    }
    static std::mutex mutex;
    static FailureThrottle throttle(kHandshakeLogInterval);
    std::uint64_t covered = 0;
    {
        // Request threads share the throttle; the lock ends before the line is formatted.
        std::lock_guard lock(mutex);
        covered = throttle.failed(FailureThrottle::Clock::now());
    }
    if (covered == 1) {
        log::debug(kTarget, nullptr, "TLS handshake with {} failed: {}", peer, ec.message());
    } else if (covered > 1) {
        log::debug(kTarget,
                   nullptr,
                   "TLS handshake with {} failed: {} ({} failed handshakes since the last line)",
                   peer,
                   ec.message(),
                   covered);
    }
}

}  // namespace velkor::http
