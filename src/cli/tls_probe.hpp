#pragma once

// The health probe's request over TLS, on a socket it has connected.

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/health_probe.hpp"

namespace velkor::cli {

/// Shakes hands as a client on the connected, blocking socket `fd` (its send and receive time
/// limits bound each step), verifying the server against `trust`, then sends the probe request
/// and returns the first bytes of the answer (at most `window`, from one read).
app::CliResult<std::string> exchange_over_tls(int fd,
                                              const std::string& host,
                                              const ProbeTrust& trust,
                                              std::size_t window);

}  // namespace velkor::cli
