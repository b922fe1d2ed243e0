#pragma once

// Whether a server answers, decided without an HTTP library: one fixed request for `/` and a
// look at the status line of the first bytes that come back.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "cli/runtime_files.hpp"

namespace velkor::cli {

/// The request the probe sends, byte for byte.
inline constexpr std::string_view kProbeRequest =
    "GET / HTTP/1.1\r\nHost: velkor\r\nConnection: close\r\n\r\n";

/// "http://" in front unless the text has an http:// or https:// scheme; no trailing slashes.
std::string normalize_address(std::string_view address);

/// What an https:// probe trusts. Only `GET /` is asked for, which the server answers without a
/// client certificate or a token, so the probe never needs either.
struct ProbeTrust {
    /// CA certificates (PEM) that sign the server's certificate, whose name must then match the
    /// probed host; the system's trust store when none.
    std::optional<std::string> ca_file;
    /// The server's own certificate chain as it was given to the server: the certificate itself
    /// is the trust anchor, so no host name is checked. Used when `ca_file` is not set.
    std::optional<std::string> server_cert;
};

/// Connects to `address` ("host:port", with or without http:// or https://), sends the probe
/// request (over TLS 1.2 or later for https://) and reads once. Success when the answer starts
/// with an HTTP/1.1 or HTTP/1.0 200 status line. `timeout` bounds the connection, the handshake,
/// each write and the read separately.
app::CliResult<void> check_health(std::string_view address,
                                  std::chrono::milliseconds timeout,
                                  const ProbeTrust& trust = {});

/// One probe with 1.5 s, printed as "health: ok" or "health: down ({error})".
void print_health(std::string_view address, std::ostream& out, const ProbeTrust& trust = {});

/// "health: ok" or "health: down ({error})" for a probe outcome.
std::string health_line(const app::CliResult<void>& probe);

/// The host through which this machine reaches a server bound to `bind_host`: the health host
/// when given, the bind host unless it is 0.0.0.0, else the first usable address from
/// `hostname -i`, `hostname -I`, the outgoing interface, or 127.0.0.1.
std::string resolve_access_host(std::string_view bind_host,
                                const std::optional<std::string>& health_host);

}  // namespace velkor::cli
