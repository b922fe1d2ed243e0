#pragma once

// Socket addresses as text: "host:port", with an IPv6 host in brackets. One reader and one
// writer for every listener, log line and probe, so that an address reads the same everywhere.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::net {

/// "host:port" split at the colon before the port: "[host]:port" when the text opens with a
/// bracket and has "]:", else at the last colon. The host comes without its brackets.
struct HostPort {
    std::string_view host;
    std::uint16_t port = 0;
    bool bracketed = false;  // the host was written in brackets
};

enum class HostPortError {
    NoPort,   // no colon at all
    BadPort,  // what follows the colon is not a decimal number from 0 to 65535
};

boost::system::result<HostPort, HostPortError> split_host_port(std::string_view text);

/// "{host}:{port}" read as a socket address: an IPv4 literal, or an IPv6 literal in brackets.
/// Host names are not resolved.
std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

/// The address's usual text: "0.0.0.0:3000", "[::1]:3000".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

/// `parse_endpoint` and back to text: the address's usual text, or nothing when the text is
/// not a socket address.
std::optional<std::string> parse_socket_address(std::string_view text);

}  // namespace velkor::net
