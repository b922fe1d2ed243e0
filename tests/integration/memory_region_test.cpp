/*
 * Registers memory regions over HTTP, looks them up again, and compares the JSON stored in Redis
 * with the JSON answered, byte for byte. Writing and reading follow different rules: a
 * registration with a number out of range is refused with 422, while a stored value that cannot be
 * read is answered as a null region with status 200. Some tests write to Redis directly to reach
 * stored forms that the service itself would not produce. Tests use scopes from unique_scope to
 * keep their keys apart.
 */
#include "fixture.hpp"

namespace velkor::testing {
namespace {

// Joins ready-made JSON members and a scope: fields "a":1 with scope s give {"a":1,"scope":"s"}.
// The fields must hold at least one member and no outer braces, because a comma follows them, and
// nothing is escaped.
std::string with_scope(const std::string& fields, const std::string& scope) {
    return "{" + fields + R"(,"scope":")" + scope + R"("})";
}

class MemoryRegionTest : public ServiceTest {
protected:
    // Returns the body alone, so a test that cares about the status has to post the request
    // itself. The src member is required by the service but does not affect the answer.
    static std::string lookup(const std::string& dst,
                              const std::string& mr,
                              const std::string& scope) {
        auto fields = R"("src":"x","dst":")" + dst + R"(","mr_name":")" + mr + "\"";
        return post_json(port(), "/get_mr_info", with_scope(fields, scope)).body;
    }
};

// The numbers are the largest that fit: 18446744073709551615 is 2^64-1 and 4294967295 is 2^32-1. A
// detour through a double or a signed type would change them. Redis holds lkey before rkey, the
// answer has rkey before lkey, and whole strings are compared to pin both orders.
TEST_F(MemoryRegionTest, RegisteredRegionIsStoredAndAnsweredInTheirOwnOrders) {
    auto scope = unique_scope();
    auto reply = post_json(
        port(),
        "/register_mr",
        with_scope(R"("agent_name":"a1","mr_name":"buf","addr":18446744073709551615,"length":4096,)"
                   R"("rkey":4294967295,"lkey":7)",
                   scope));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    EXPECT_EQ(redis().get(scope + ":mr:a1:buf"),
              R"({"addr":18446744073709551615,"length":4096,"lkey":7,"rkey":4294967295})");
    // Redis answers -1 for a key without expiry and -2 for a missing key, so this shows that a
    // region stays until it is replaced or removed.
    EXPECT_EQ(redis().ttl(scope + ":mr:a1:buf"), -1);
    EXPECT_EQ(
        lookup("a1", "buf", scope),
        R"({"mr_info":{"addr":18446744073709551615,"length":4096,"rkey":4294967295,"lkey":7}})");

    auto logged = service().log_lines(
        "Registering MR: agent=a1, mr_name=buf, addr=18446744073709551615, length=4096, "
        "rkey=4294967295, lkey=7");
    // Calling back() on an empty vector is undefined, hence the fatal check first.
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find(" INFO "), std::string::npos);
    EXPECT_NE(logged.back().find("velkor::handlers::rdma"), std::string::npos);
    EXPECT_FALSE(
        service().log_lines("velkor::redis_repo: Registered MR: buf for agent: a1").empty());

    // A second registration replaces the first; a missing lkey is 0; `src` plays no part.
    post_json(
        port(),
        "/register_mr",
        with_scope(R"("agent_name":"a1","mr_name":"buf","addr":1,"length":2,"rkey":3)", scope));
    // The stored lkey is 0 and not the earlier 7, so the new value replaces the old one whole
    // instead of being merged into it.
    EXPECT_EQ(redis().get(scope + ":mr:a1:buf"), R"({"addr":1,"length":2,"lkey":0,"rkey":3})");
    const std::string expected = R"({"mr_info":{"addr":1,"length":2,"rkey":3,"lkey":0}})";
    EXPECT_EQ(lookup("a1", "buf", scope), expected);
    EXPECT_EQ(post_json(port(),
                        "/get_mr_info",
                        with_scope(R"("src":"other","dst":"a1","mr_name":"buf")", scope))
                  .body,
              expected);
    // An unknown region is a normal answer with a null member, not an error.
    EXPECT_EQ(lookup("a1", "never", scope), R"({"mr_info":null})");
}

TEST_F(MemoryRegionTest, StoredValuesAreReadStrictly) {
    auto scope = unique_scope();
    struct Case {
        std::string stored;
        std::string answer;
    };
    const std::string null = R"({"mr_info":null})";
    // Worked values: 4294967298 is 2^32+2 and keeps 2, 4294967297 keeps 1. An address of
    // 18446744073709551616 is 2^64, one too large, and is not cut down but voids the region.
    // 4096.0 and 1e3 are whole in value, yet their notation makes them floating point, which is
    // refused. The last case has its bad byte in a member nobody reads, and still the whole value
    // is void.
    const Case cases[] = {
        // Keys keep their low 32 bits.
        {R"({"addr":1,"length":2,"lkey":4294967298,"rkey":4294967297})",
         R"({"mr_info":{"addr":1,"length":2,"rkey":1,"lkey":2}})"},
        // Further members and another order are fine.
        {R"({"rkey":5,"extra":[1],"lkey":6,"length":2,"addr":1,"more":"x"})",
         R"({"mr_info":{"addr":1,"length":2,"rkey":5,"lkey":6}})"},
        {R"( { "addr" : 1 , "length" : 2 , "lkey" : 0 , "rkey" : 0 } )",
         R"({"mr_info":{"addr":1,"length":2,"rkey":0,"lkey":0}})"},
        {R"({"addr":1,"length":4096.0,"lkey":0,"rkey":0})", null},
        {R"({"addr":1,"length":-1,"lkey":0,"rkey":0})", null},
        {R"({"addr":1,"length":1e3,"lkey":0,"rkey":0})", null},
        {R"({"addr":18446744073709551616,"length":1,"lkey":0,"rkey":0})", null},
        {R"({"addr":"1","length":2,"lkey":0,"rkey":0})", null},
        {R"({"addr":1,"length":2,"rkey":0})", null},
        {R"({"addr":1,"length":2,"lkey":null,"rkey":0})", null},
        {R"({"addr":1,"length":2,"lkey":true,"rkey":0})", null},
        {R"([1,2,0,0])", null},
        {R"(not json)", null},
        {"", null},
        {"{\"addr\":1,\"length\":2,\"lkey\":0,\"rkey\":0,\"x\":\"\xff\"}", null},
    };
    for (const auto& c : cases) {
        // Written straight to Redis, past the checks of /register_mr. The rounds share one key, so
        // each SET replaces the value of the round before.
        redis().command({"SET", scope + ":mr:w:r", c.stored});
        auto reply = post_json(
            port(), "/get_mr_info", with_scope(R"("src":"x","dst":"w","mr_name":"r")", scope));
        EXPECT_EQ(reply.status, 200) << c.stored;
        EXPECT_EQ(reply.body, c.answer) << c.stored;
    }
    // An unreadable value counts as an absent region, so it must not leave an error in the log
    // either.
    EXPECT_TRUE(service().log_lines("velkor::error").empty());
}

TEST_F(MemoryRegionTest, KeysFollowTheScopeRule) {
    auto scope = unique_scope();
    const std::string fields = R"("mr_name":"m","addr":1,"length":2,"rkey":3)";
    // Unscoped keys: the agent name carries the test's scope to stay apart from other tests.
    auto agent = scope + "-agent";
    // Built by hand because with_scope would add a scope member, and this request must have none.
    post_json(port(), "/register_mr", R"({"agent_name":")" + agent + R"(",)" + fields + "}");
    EXPECT_TRUE(redis().exists("mr:" + agent + ":m"));
    EXPECT_NE(lookup(agent, "m", "").find(R"("rkey":3)"), std::string::npos);

    post_json(port(), "/register_mr", with_scope(R"("agent_name":"a",)" + fields, scope));
    EXPECT_TRUE(redis().exists(scope + ":mr:a:m"));
    // The region registered under the scope must not show through a lookup without one.
    auto unscoped = post_json(port(), "/get_mr_info", R"({"src":"x","dst":"a","mr_name":"m"})");
    EXPECT_EQ(unscoped.body, R"({"mr_info":null})");

    // Colons inside names are not escaped: a:b/c and a/b:c are one key.
    post_json(
        port(),
        "/register_mr",
        with_scope(R"("agent_name":"a:b","mr_name":"c","addr":9,"length":2,"rkey":3)", scope));
    // Both splits give the key <scope>:mr:a:b:c, so a region registered for agent a:b is found
    // under agent a.
    EXPECT_EQ(lookup("a", "b:c", scope), R"({"mr_info":{"addr":9,"length":2,"rkey":3,"lkey":0}})");
}

TEST_F(MemoryRegionTest, BadBodiesAreRefusedBeforeRedisIsTouched) {
    auto scope = unique_scope();
    const std::string de = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string fields;
        std::string detail;
    };
    // The limits are tried one step outside: 4294967296 is 2^32, the first value too large for a
    // u32. Requests are stricter than stored values here, where the same number would be cut to
    // its low 32 bits. A repeated member is refused too, rather than letting the last one win.
    const Case cases[] = {
        {R"("mr_name":"m","addr":1,"length":2,"rkey":-1)",
         "rkey: invalid value: integer `-1`, expected u32"},
        {R"("mr_name":"m","addr":1,"length":2,"rkey":4294967296)",
         "rkey: invalid value: integer `4294967296`, expected u32"},
        {R"("mr_name":"m","addr":1,"length":2,"rkey":1,"lkey":4294967296)",
         "lkey: invalid value: integer `4294967296`, expected u32"},
        {R"("mr_name":"m","addr":-1,"length":2,"rkey":1)",
         "addr: invalid value: integer `-1`, expected u64"},
        {R"("mr_name":"m","addr":1,"length":2.5,"rkey":1)",
         "length: invalid type: floating point `2.5`, expected u64"},
        {R"("mr_name":"m","addr":1,"length":2)", "missing field `rkey`"},
        {R"("mr_name":"m","addr":1,"length":2,"rkey":1,"rkey":2)", "duplicate field `rkey`"},
    };
    for (const auto& c : cases) {
        auto reply = post_json(
            port(), "/register_mr", with_scope(R"("agent_name":"bad",)" + c.fields, scope));
        EXPECT_EQ(reply.status, 422) << c.fields;
        EXPECT_EQ(reply.body, de + c.detail) << c.fields;
    }
    // A lookup without src is refused although src has no influence on the result.
    auto lookup_reply = post_json(port(), "/get_mr_info", R"({"dst":"a"})");
    EXPECT_EQ(lookup_reply.status, 422);
    EXPECT_EQ(lookup_reply.body, de + "missing field `src`");
    // The scope belongs to this test alone, so a key found under it could only come from one of
    // the refused requests. The log check below shows that they did not get as far as the
    // registration line, which names the agent.
    EXPECT_TRUE(redis().keys(scope + ":*").empty());
    EXPECT_TRUE(service().log_lines("agent=bad,").empty());
}

}  // namespace
}  // namespace velkor::testing
