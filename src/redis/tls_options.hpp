#pragma once

#include <optional>
#include <string>

// The operator's TLS settings for Redis, filled in by the command line and read by the client's
// TLS setup.
namespace velkor::redis {

/// The operator's TLS settings for `rediss://` URLs. Without any of them the server certificate
/// is checked against the system's trust store, host name included.
struct TlsOptions {
    std::optional<std::string> ca_cert;  // PEM file of the CAs to trust instead of the system's
    std::optional<std::string> cert;     // PEM client certificate (chain), for mutual TLS
    std::optional<std::string> key;      // PEM private key of `cert`
    bool insecure = false;               // no verification of the server at all

    bool operator==(const TlsOptions&) const = default;
};

/// The environment variables that stand in for the command-line options.
inline constexpr const char* kTlsCaCertEnv = "VELKOR_REDIS_TLS_CA_CERT";
inline constexpr const char* kTlsCertEnv = "VELKOR_REDIS_TLS_CERT";
inline constexpr const char* kTlsKeyEnv = "VELKOR_REDIS_TLS_KEY";
inline constexpr const char* kTlsInsecureEnv = "VELKOR_REDIS_TLS_INSECURE";

}  // namespace velkor::redis
