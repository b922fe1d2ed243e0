/*
 * Checks the Redis Sentinel support without a server: the settings are parsed from strings, and
 * replies are built by hand with bulk and array and passed to the functions that read them. The
 * cases follow the order of use, from settings to the master's address, its role and the URL
 * rewritten to reach it. Several results hold an optional, so a test checks first for an error and
 * then for a value.
 */
#include "redis/sentinel.hpp"

#include <gtest/gtest.h>

#include "net/redis_address.hpp"
#include "redis/sentinel_options.hpp"

namespace velkor::redis {
namespace {

RespValue bulk(std::string s) {
    return RespValue{BulkString{std::move(s)}};
}
RespValue array(std::vector<RespValue> items) {
    return RespValue{RespArray(std::move(items))};
}

TEST(SentinelSettingsTest, IncompleteOrMalformedSettingsAreRefused) {
    struct Case {
        std::optional<std::string> sentinels;
        std::optional<std::string> master;
        std::optional<std::string> password;
        std::string error;  // empty: accepted
    };
    // Sentinels and master need each other, and a password needs both. Ports 0 and 65536 lie just
    // outside the valid range. "::1:26379" is refused because without brackets the last group
    // could be a port or part of the IPv6 address.
    const Case cases[] = {
        {"127.0.0.1:26379", std::nullopt, std::nullopt, "--redis-sentinels needs"},
        {std::nullopt, "m", std::nullopt, "--redis-sentinel-master needs"},
        {std::nullopt, std::nullopt, "pw", "--redis-sentinel-password needs"},
        {"", "m", std::nullopt, "is empty"},
        {"127.0.0.1:26379", "", std::nullopt, "--redis-sentinel-master is empty"},
        {"127.0.0.1:26379,", "m", std::nullopt, "empty entry"},
        {"127.0.0.1", "m", std::nullopt, "expected HOST:PORT"},
        {"127.0.0.1:0", "m", std::nullopt, "port"},
        {"127.0.0.1:65536", "m", std::nullopt, "port"},
        {":26379", "m", std::nullopt, "host is empty"},
        {"::1:26379", "m", std::nullopt, "brackets"},
        {"127.0.0.1:26379,[::1]:26380,sentinel-2:26381", "m", "pw", ""},
    };
    for (const auto& c : cases) {
        auto checked = check_sentinel_settings({c.sentinels, c.master, c.password});
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            ASSERT_TRUE(*checked);
            EXPECT_EQ((*checked)->sentinels,
                      (std::vector<SentinelAddress>{
                          {"127.0.0.1", 26379}, {"::1", 26380}, {"sentinel-2", 26381}}));
            // The brackets taken off ::1 while parsing are put back here, otherwise the port could
            // not be told from the address.
            EXPECT_EQ(list_text((*checked)->sentinels),
                      "127.0.0.1:26379, [::1]:26380, sentinel-2:26381");
        } else {
            ASSERT_FALSE(checked) << c.sentinels.value_or("-");
            EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
        }
    }
    // No settings at all is valid and yields an empty optional, unlike a partial set, which is an
    // error.
    auto none = check_sentinel_settings({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(SentinelRepliesTest, MasterAddressAndSentinelList) {
    auto known = read_master_addr(array({bulk("127.0.0.1"), bulk("6380")}));
    ASSERT_TRUE(known);
    EXPECT_EQ(**known, (SentinelAddress{"127.0.0.1", 6380}));
    // Sentinel answers nil for a master name it does not know. That is a successful reply without
    // an address, whereas a bad port or an error reply is a failure.
    auto unknown = read_master_addr(RespValue{Nil{}});
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_FALSE(read_master_addr(array({bulk("127.0.0.1"), bulk("x")})));
    EXPECT_FALSE(read_master_addr(RespValue{ErrorReply{"ERR unknown"}}));

    // Each sentinel is a flat list of alternating names and values. An incomplete entry is left
    // out without spoiling the others.
    auto list = read_sentinel_list(array({
        array(
            {bulk("name"), bulk("a"), bulk("ip"), bulk("127.0.0.2"), bulk("port"), bulk("26380")}),
        array({bulk("ip"), bulk("127.0.0.3")}),  // no port: skipped
    }));
    EXPECT_EQ(list, (std::vector<SentinelAddress>{{"127.0.0.2", 26380}}));
}

TEST(SentinelRepliesTest, OnlyAMasterIsTrusted) {
    // Shaped like a master's answer to ROLE: the role, the replication offset and the list of
    // replicas.
    EXPECT_TRUE(check_master_role(array({bulk("master"), RespValue{std::int64_t{0}}, array({})})));
    auto replica = check_master_role(array({bulk("slave"), bulk("127.0.0.1"), bulk("6379")}));
    ASSERT_FALSE(replica);
    EXPECT_NE(replica.error().message.find("not a master"), std::string::npos);
    EXPECT_FALSE(check_master_role(RespValue{ErrorReply{"NOAUTH"}}));
    // The right word is not enough; the reply must be an array.
    EXPECT_FALSE(check_master_role(bulk("master")));

    EXPECT_TRUE(is_not_master_reply(
        RespValue{ErrorReply{"READONLY You can't write against a read only replica."}}));
    EXPECT_TRUE(is_not_master_reply(RespValue{ErrorReply{"LOADING Redis is loading"}}));
    // An error raised inside a script carries READONLY in the middle of its text, so looking at
    // the start alone would miss it.
    EXPECT_TRUE(is_not_master_reply(RespValue{
        ErrorReply{"ERR Error running script: @user_script:1: READONLY You can't write"}}));
    EXPECT_FALSE(is_not_master_reply(RespValue{ErrorReply{"ERR wrong number of arguments"}}));
    // The same word as ordinary data is no sign of a replica; only error replies count.
    EXPECT_FALSE(is_not_master_reply(bulk("READONLY")));
}

TEST(SentinelRepliesTest, TheMasterTakesTheUrlsHostAndPort) {
    using velkor::net::with_redis_address;
    // Scheme, credentials and database number survive. A URL without a port gains one, and a
    // bracketed IPv6 host is replaced as a whole.
    EXPECT_EQ(with_redis_address("redis://:pw@10.0.0.1:6379/2", "10.0.0.9:6390"),
              "redis://:pw@10.0.0.9:6390/2");
    EXPECT_EQ(with_redis_address("rediss://u:p@redis.example", "[::1]:6390"),
              "rediss://u:p@[::1]:6390");
    EXPECT_EQ(with_redis_address("redis://[::1]:7000", "127.0.0.1:7001"), "redis://127.0.0.1:7001");
}

}  // namespace
}  // namespace velkor::redis
