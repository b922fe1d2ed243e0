#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::net {

/// A public IPv4 address routed through the default gateway. Only its route matters: a UDP
/// socket is connected towards it to learn which local interface the kernel would use, and
/// connecting a UDP socket sends nothing.
inline constexpr std::string_view kProbeAddress = "8.8.8.8";
inline constexpr std::uint16_t kProbePort = 80;

/// The IPv4 address (dotted decimal) of the local interface that traffic to `target_ip:port`
/// would leave through: a UDP socket bound to 0.0.0.0:0 is connected there and its local
/// address read. Nothing on any failure, and nothing when that address is 127.0.0.1 or 0.0.0.0.
/// `target_ip` must be an IPv4 literal; no name is resolved here.
std::optional<std::string> outgoing_interface_address(std::string_view target_ip,
                                                      std::uint16_t port);

}  // namespace velkor::net
