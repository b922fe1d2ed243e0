#pragma once

// Redis over TLS for the integration tests: certificates made by the openssl command in a
// temporary directory, and a redis-server that listens only on a TLS port.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace velkor::testing {

/// A CA; a server certificate it signed for IP 127.0.0.1 and DNS localhost; a client
/// certificate it signed; and a second CA with a client certificate of its own.
struct TestCertificates {
    explicit TestCertificates(const std::filesystem::path& dir);

    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    std::filesystem::path client_cert;
    std::filesystem::path client_key;
    std::filesystem::path other_ca_cert;
    std::filesystem::path other_client_cert;
    std::filesystem::path other_client_key;
};

/// Another server certificate for IP 127.0.0.1 and DNS localhost, `dir`/`name`.crt and .key,
/// signed by the CA `dir`/`ca`.crt ("ca" or "other-ca" of `TestCertificates`).
void make_server_certificate(const std::filesystem::path& dir,
                             const std::string& name,
                             const std::string& subject,
                             const std::string& ca);

/// redis-server with only a TLS port, on 127.0.0.1 and 127.0.0.2 (an address the server
/// certificate does not name), stopped by its pid.
class TlsRedisServer {
public:
    /// `require_client_cert`: whether a client must show a certificate signed by the CA.
    TlsRedisServer(const std::filesystem::path& dir,
                   const TestCertificates& certs,
                   bool require_client_cert);

    int port() const { return port_; }
    /// "rediss://{host}:{port}".
    std::string url(const std::string& host = "127.0.0.1") const;
    /// redis-cli over TLS with the test CA and the client certificate; its standard output.
    std::string cli(const std::vector<std::string>& args) const;

private:
    const TestCertificates& certs_;
    int port_;
    std::unique_ptr<Process> process_;
};

}  // namespace velkor::testing
