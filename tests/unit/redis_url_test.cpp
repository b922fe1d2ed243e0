#include "redis/redis_url.hpp"

#include <gtest/gtest.h>

namespace velkor::redis {
namespace {

TEST(RedisUrl, ParsesEveryPartOfTheUrl) {
    struct Case {
        std::string url;
        RedisUrl expected;
    };
    auto url = [](std::string host,
                  std::uint16_t port,
                  std::optional<std::string> user,
                  std::optional<std::string> password,
                  std::int64_t db) {
        return RedisUrl{std::move(host), port, std::move(user), std::move(password), db};
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", url("127.0.0.1", 6379, {}, {}, 0)},
        {"redis://127.0.0.1", url("127.0.0.1", 6379, {}, {}, 0)},
        {"redis://localhost:6380/2", url("localhost", 6380, {}, {}, 2)},
        {"redis://:secret@10.0.0.1:7000", url("10.0.0.1", 7000, {}, "secret", 0)},
        {"redis://user:p%40ss@host/3", url("host", 6379, "user", "p@ss", 3)},
        {"redis://user@host", url("host", 6379, "user", {}, 0)},
        {"redis://[::1]:6390/", url("::1", 6390, {}, {}, 0)},
        {"REDIS://h:1/0?protocol=resp2", url("h", 1, {}, {}, 0)},
        {"redis://:p:w@h", url("h", 6379, {}, "p:w", 0)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_redis_url(c.url);
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.url;
    }
}

TEST(RedisUrl, TlsSchemeKeepsEveryOtherPart) {
    struct Case {
        std::string url;
        RedisUrl expected;
    };
    const Case cases[] = {
        {"rediss://127.0.0.1:6380", {"127.0.0.1", 6380, {}, {}, 0, true}},
        {"rediss://redis.example", {"redis.example", 6379, {}, {}, 0, true}},
        {"REDISS://user:p%40ss@[::1]:7000/4", {"::1", 7000, "user", "p@ss", 4, true}},
        {"rediss://:secret@h/1", {"h", 6379, {}, "secret", 1, true}},
        {"redis://h", {"h", 6379, {}, {}, 0, false}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_redis_url(c.url);
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.url;
    }
}

TEST(RedisUrl, RefusesWhatCannotBeConnectedTo) {
    for (const char* bad : {"",
                            "127.0.0.1:6379",
                            "http://h:1",
                            "redisss://h",
                            "rediss:/h",
                            "rediss://",
                            "rediss://h:0x1",
                            "redis://",
                            "redis://:pw@",
                            "redis://h:",
                            "redis://h:99999",
                            "redis://h:x",
                            "redis://h/x",
                            "redis://h/-1",
                            "redis://[::1",
                            "redis://%zz@h"}) {
        auto parsed = parse_redis_url(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().message.rfind("invalid Redis URL: ", 0), 0u) << bad;
    }
}

TEST(RedisUrl, RedactionHidesEverythingUpToTheLastAt) {
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
        {"redis://:secret@h:1/2", "redis://:***@h:1/2"},
        {"redis://user:secret@h", "redis://user:***@h"},
        {"redis://user@h", "redis://user@h"},
        {"redis://user:@h", "redis://user:@h"},
        {"redis://:a@b@h", "redis://:***@h"},
        {"redis://:s%40cret@h", "redis://:***@h"},
        // A password holding a delimiter of the authority: the URL does not parse, so the
        // whole user part goes.
        {"redis://:Se/cr3t@host:6379", "redis://***@host:6379"},
        {"redis://us:Se/cr3t@host:6379/0", "redis://***@host:6379/0"},
        {"redis://:Se?cr3t@host", "redis://***@host"},
        {"redis://:Se#cr3t@host", "redis://***@host"},
        {"redis://:a/b@c/d@host", "redis://***@host"},
        {"redis://:bad%zz@host", "redis://***@host"},
        {"redis://user:pw@", "redis://***@"},
        {"rediss://:secret@h", "rediss://:***@h"},
        {"rediss://user:secret@[::1]:6380/2", "rediss://user:***@[::1]:6380/2"},
        {"not a url :secret@h", "***@h"},
        {"redis://h/path@x", "redis://***@x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
    }
}

}  // namespace
}  // namespace velkor::redis
