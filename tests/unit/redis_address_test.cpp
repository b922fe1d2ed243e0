#include "net/redis_address.hpp"

#include <gtest/gtest.h>

#include "net/outgoing_interface.hpp"

namespace velkor::net {
namespace {

TEST(RedisAddress, LocalUrlIsAPlainPrefixTest) {
    struct Case {
        std::string_view url;
        bool local;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", true},
        {"redis://127.0.0.1", true},
        {"redis://localhost", true},  // exactly nine bytes after the scheme
        {"redis://localhost:6380/2", true},
        {"redis://127.0.0.10:6379", true},  // only a prefix
        {"redis://localhostile:1", true},   // only a prefix
        {"redis://localhos", false},        // eight bytes
        {"redis://127.0.0.", false},        // eight bytes
        // Credentials end at the last "@"; the host behind them decides.
        {"redis://:pw@127.0.0.1:6379", true},
        {"redis://default:pw@localhost", true},
        {"redis://:Se/cr@3t@127.0.0.1:6379/0", true},
        {"redis://:pw@10.1.2.3:6379", false},
        {"redis://localhost:pw@10.1.2.3:6379", false},  // a user named localhost
        {"redis://127.0.0.1:6379/0?tag=a@b", true},     // an "@" behind the path
        {"redis://:pw@127.0.0.", false},
        {"rediss://127.0.0.1:6379", false},
        {"REDIS://127.0.0.1:6379", false},
        {"127.0.0.1:6379", false},
        {"redis://10.1.2.3:6379", false},
        {"redis://[::1]:6379", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_redis_url(c.url), c.local) << c.url;
    }
}

TEST(RedisAddress, LocalTlsUrlNamesThisHostExactly) {
    struct Case {
        std::string_view url;
        bool local;
    };
    const Case cases[] = {
        {"rediss://127.0.0.1:6380", true},
        {"rediss://localhost", true},
        {"REDISS://LocalHost:1/2", true},
        {"rediss://127.9.0.3", true},  // all of 127.0.0.0/8 is this host
        {"rediss://[::1]:6380", true},
        {"rediss://:pw@127.0.0.1:6380/1", true},  // credentials are kept, so they may be there
        {"rediss://user:pw@localhost", true},
        {"rediss://localhostile:1", false},  // a name is compared whole
        {"rediss://127.0.0.1.example:1", false},
        {"rediss://10.1.2.3:6380", false},
        {"rediss://[::2]:6380", false},
        {"rediss://127.0.0.1:x", false},  // does not parse
        {"redis://:pw@127.0.0.1:6379", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_tls_redis_url(c.url), c.local) << c.url;
    }
}

TEST(RedisAddress, HostReplacedAndEverythingElseKept) {
    struct Case {
        std::string_view url;
        std::string expected;
    };
    const Case cases[] = {
        {"rediss://127.0.0.1:6380", "rediss://10.0.0.5:6380"},
        {"rediss://localhost", "rediss://10.0.0.5:6379"},
        {"rediss://localhost/2", "rediss://10.0.0.5:6379/2"},
        {"rediss://user:p%40ss@127.0.0.1:6380/3", "rediss://user:p%40ss@10.0.0.5:6380/3"},
        {"rediss://:a@b@localhost:1", "rediss://:a@b@10.0.0.5:1"},
        {"rediss://[::1]:6380/1", "rediss://10.0.0.5:6380/1"},
        {"rediss://[::1]", "rediss://10.0.0.5:6379"},
        {"rediss://127.0.0.1:6380?x=1", "rediss://10.0.0.5:6380?x=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_redis_host(c.url, "10.0.0.5"), c.expected) << c.url;
    }
}

TEST(RedisAddress, ClientOnThisHostByPrefixOfAtLeastNineBytes) {
    struct Case {
        std::string_view host;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"127.0.0.12", true},
        {"localhost.localdomain", true},
        {"127.0.0.2", false},
        {"localhos", false},
        {"::1", false},
        {"10.0.0.9", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_client_host(c.host), c.local) << c.host;
    }
}

TEST(RedisAddress, OperatorUrlCountsOnlyWithoutLoopbackTextAnywhere) {
    EXPECT_TRUE(is_public_redis_url("redis://10.9.8.7:6379"));
    EXPECT_TRUE(is_public_redis_url("anything at all"));
    EXPECT_FALSE(is_public_redis_url(""));
    EXPECT_FALSE(is_public_redis_url("redis://127.0.0.1:6379"));
    EXPECT_FALSE(is_public_redis_url("redis://localhost"));
    EXPECT_FALSE(is_public_redis_url("redis://10.0.0.1:6379/0?via=localhost"));
}

TEST(RedisAddress, SuffixAndPortComeFromTheFirstColon) {
    struct Case {
        std::string_view url;
        std::string suffix;
        std::string port;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", ":6379", "6379"},
        {"redis://127.0.0.1:6380/2", ":6380/2", "6380/2"},
        {"redis://localhost", ":6379", "6379"},
        {"redis://127.0.0.1:", ":", ""},  // a lone colon stays a lone colon
        {"redis://localhost:1:2", ":1:2", "1:2"},
        // No port: the default one, and the database behind the host is kept.
        {"redis://localhost/3", ":6379/3", "6379/3"},
        // Credentials are not part of the host: a colon in them is not the port's.
        {"redis://:pw@127.0.0.1:6380/2", ":6380/2", "6380/2"},
        {"redis://u:p:w@localhost", ":6379", "6379"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redis_url_suffix(c.url), c.suffix) << c.url;
        EXPECT_EQ(redis_url_port(c.url), c.port) << c.url;
    }
}

TEST(RedisAddress, ClientHostDecidesHowTheInterfaceIsFound) {
    struct Case {
        std::string_view host;
        ClientTarget target;
    };
    const Case cases[] = {
        {"10.0.0.9", ClientTarget::Ipv4Literal},
        {"127.0.0.2", ClientTarget::Ipv4Literal},
        {"10.0.0.9:5000", ClientTarget::None},  // already carries a port
        {"::1", ClientTarget::None},
        {"[::1]", ClientTarget::None},
        {"fe80::1", ClientTarget::None},
        {"", ClientTarget::None},
        {"localhost", ClientTarget::Name},
        {"gpu-node-7", ClientTarget::Name},
        {"10.1", ClientTarget::Name},  // left to the system resolver
        {"256.1.1.1", ClientTarget::Name},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_client_host(c.host), c.target) << c.host;
    }
}

TEST(RouteCache, AnswersAreKeptForTheirTimeAndAFullCacheStartsOver) {
    int lookups = 0;
    RouteCache cache(
        [&](std::string_view ip, std::uint16_t port) -> std::optional<std::string> {
            ++lookups;
            if (ip == "10.9.9.9") {
                return std::nullopt;
            }
            return "192.0.2." + std::to_string(port);
        },
        std::chrono::seconds(5),
        2);
    const auto t0 = RouteCache::Clock::time_point{};
    EXPECT_EQ(cache.get("10.0.0.1", 7, t0), "192.0.2.7");
    EXPECT_EQ(cache.get("10.0.0.1", 7, t0 + std::chrono::seconds(4)), "192.0.2.7");
    EXPECT_EQ(lookups, 1);
    // Another port is another route question; no answer is remembered as well.
    EXPECT_EQ(cache.get("10.0.0.1", 8, t0), "192.0.2.8");
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(cache.get("10.9.9.9", 7, t0), std::nullopt);  // full: starts over
    EXPECT_EQ(cache.get("10.9.9.9", 7, t0), std::nullopt);
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(cache.get("10.0.0.1", 7, t0), "192.0.2.7");  // dropped with the rest
    EXPECT_EQ(lookups, 4);
    EXPECT_EQ(cache.get("10.0.0.1", 7, t0 + std::chrono::seconds(6)), "192.0.2.7");  // expired
    EXPECT_EQ(lookups, 5);
}

}  // namespace
}  // namespace velkor::net
