/*
 * Checks the three text steps for network addresses. split_host_port only cuts text into host and
 * port, parse_socket_address accepts nothing but IP literals, and endpoint_text writes a
 * Boost.Asio endpoint in the same form. No name is looked up and no socket is opened.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

namespace velkor::net {
namespace {

// The host is not judged here: it may be empty or a name, and brackets are removed but remembered.
// In "::1:80" the last colon makes the cut, leaving "::1" and 80. Leading zeros are allowed, so
// "0080" is 80.
TEST(HostPort, SplitAtThePortsColon) {
    struct Case {
        std::string_view text;
        std::string_view host;
        std::uint16_t port;
        bool bracketed;
    };
    const Case cases[] = {
        {"127.0.0.1:3000", "127.0.0.1", 3000, false},
        {"localhost:0", "localhost", 0, false},
        {"[::1]:65535", "::1", 65535, true},
        {"::1:80", "::1", 80, false},  // a probe may resolve it; a listener refuses it
        {":3000", "", 3000, false},
        {"host:0080", "host", 80, false},
    };
    for (const auto& c : cases) {
        auto split = split_host_port(c.text);
        ASSERT_TRUE(split) << c.text;
        EXPECT_EQ(split->host, c.host) << c.text;
        EXPECT_EQ(split->port, c.port) << c.text;
        EXPECT_EQ(split->bracketed, c.bracketed) << c.text;
    }
    // NoPort means that there is no colon at all; BadPort means that what follows is not a plain
    // number up to 65535. In "[::1]3000" the only colons are inside the brackets, which counts as
    // BadPort.
    const std::pair<std::string_view, HostPortError> bad[] = {
        {"127.0.0.1", HostPortError::NoPort},
        {"", HostPortError::NoPort},
        {"1.2.3.4:", HostPortError::BadPort},
        {"1.2.3.4:65536", HostPortError::BadPort},
        {"1.2.3.4:+80", HostPortError::BadPort},
        {"1.2.3.4:-1", HostPortError::BadPort},
        {"1.2.3.4:80 ", HostPortError::BadPort},
        {"1.2.3.4:3000/health", HostPortError::BadPort},
        {"[::1]3000", HostPortError::BadPort},
    };
    for (const auto& [text, error] : bad) {
        auto split = split_host_port(text);
        ASSERT_FALSE(split) << text;
        EXPECT_EQ(split.error(), error) << text;
    }
}

// Without brackets "::1:3000" could also be read as one whole IPv6 address, so it is refused.
TEST(SocketAddress, IpLiteralsOnlyWithBracketsForIpv6) {
    EXPECT_EQ(parse_socket_address("0.0.0.0:3000"), "0.0.0.0:3000");
    EXPECT_EQ(parse_socket_address("127.0.0.1:0"), "127.0.0.1:0");
    EXPECT_EQ(parse_socket_address("[::1]:3000"), "[::1]:3000");
    EXPECT_EQ(parse_socket_address("[::]:80"), "[::]:80");
    for (const char* bad : {"localhost:3000",
                            "::1:3000",
                            "1.2.3:80",
                            "1.2.3.4:",
                            "1.2.3.4:65536",
                            "1.2.3.4",
                            "[::1]3000",
                            "[x]:1",
                            ":3000"}) {
        EXPECT_EQ(parse_socket_address(bad), std::nullopt) << bad;
    }
}

TEST(SocketAddress, TextOfAnEndpoint) {
    using boost::asio::ip::make_address;
    using tcp = boost::asio::ip::tcp;
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("127.0.0.1"), 3000)), "127.0.0.1:3000");
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("::1"), 80)), "[::1]:80");
    // An IPv4 address mapped into IPv6 stays IPv6: it keeps its prefix and gets brackets.
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("::ffff:127.0.0.1"), 1)),
              "[::ffff:127.0.0.1]:1");
}

}  // namespace
}  // namespace velkor::net
