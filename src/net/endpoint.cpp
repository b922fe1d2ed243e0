/*
 * Reads "host:port" text into a socket address and writes it back. The split only cuts the text
 * and checks the port; the parser on top of it accepts nothing but a literal of the family its
 * brackets announce, and the last function chains parser and writer, so that different spellings
 * of one address come out alike. The split host is a view into the caller's text and must not
 * outlive it.
 */
#include "net/endpoint.hpp"

#include <fmt/format.h>

#include <charconv>

namespace velkor::net {

using tcp = boost::asio::ip::tcp;

boost::system::result<HostPort, HostPortError> split_host_port(std::string_view text) {
    HostPort out;
    std::string_view port_text;
    if (auto close = text.find("]:"); text.starts_with('[') && close != std::string_view::npos) {
        // `close` is the index of "]", so for "[::1]:80" it is 4: the host is the 3 characters
        // from index 1, the port starts at 6.
        out.host = text.substr(1, close - 1);
        out.bracketed = true;
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return HostPortError::NoPort;
        }
        out.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const char* end = port_text.data() + port_text.size();
    auto [stop, ec] = std::from_chars(port_text.data(), end, out.port);
    // `from_chars` reports 65536 as out of range but merely stops at the "x" of "80x", hence the
    // test that all the text was used.
    if (port_text.empty() || ec != std::errc{} || stop != end) {
        return HostPortError::BadPort;
    }
    return out;
}

std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
    auto split = split_host_port(text);
    // A bare IPv6 address needs brackets.
    if (!split || (!split->bracketed && split->host.find(':') != std::string_view::npos)) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    boost::asio::ip::address address;
    if (split->bracketed) {
        address = boost::asio::ip::make_address_v6(std::string(split->host), ec);
    } else {
        address = boost::asio::ip::make_address_v4(std::string(split->host), ec);
    }
    if (ec) {
        return std::nullopt;
    }
    return tcp::endpoint(address, split->port);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::optional<std::string> parse_socket_address(std::string_view text) {
    auto endpoint = parse_endpoint(text);
    if (!endpoint) {
        return std::nullopt;
    }
    return endpoint_text(*endpoint);
}

}  // namespace velkor::net
