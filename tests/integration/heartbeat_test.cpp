/*
 * Posts JSON bodies to /heartbeat over HTTP and checks both the reply and what Redis holds
 * afterwards. A beat names a type, an id and perhaps a scope, which select the key
 * `scope:type:id`, or `type:id` without a scope. The key tests plant a hash first or leave it out,
 * then expect a renewed expiry or a "not_found" answer. Each of them works under a scope of its
 * own, so that keys from one test cannot satisfy another. The last test sends bodies that must be
 * turned away with a 4xx status.
 */
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

class HeartbeatTest : public ServiceTest {};

// The parts are pasted in without JSON escaping, so they must hold no quote, backslash or control
// character.
std::string beat_body(const std::string& type, const std::string& id, const std::string& scope) {
    return R"({"entity_type":")" + type + R"(","entity_id":")" + id + R"(","scope":")" + scope +
           R"("})";
}

TEST_F(HeartbeatTest, RefreshesAnExistingKeyAndLeavesItsFieldsAlone) {
    auto scope = unique_scope();
    auto key = scope + ":agent:agent-1";
    redis().command({"HSET", key, "addr", "10.0.0.1", "device", "mlx5_0"});
    // An expiry of 5 seconds lies far below the 55 checked later, so the test can only pass if the
    // beat itself raised it.
    redis().command({"EXPIRE", key, "5"});

    auto reply = post_json(port(), "/heartbeat", beat_body("agent", "agent-1", scope));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.body, R"({"status":"ok","message":"Heartbeat successful for agent agent-1"})");
    EXPECT_GT(redis().ttl(key), 55);
    // Comparing the whole map also catches a field that the beat added, not just one it changed or
    // dropped.
    EXPECT_EQ(redis().hgetall(key),
              (std::map<std::string, std::string>{{"addr", "10.0.0.1"}, {"device", "mlx5_0"}}));
}

TEST_F(HeartbeatTest, MissingKeyIsNotFoundAndNeverCreated) {
    auto scope = unique_scope();
    auto reply = post_json(port(), "/heartbeat", beat_body("engine", "e1", scope));
    // An unknown entity still gets status 200; only the "status" in the body tells it apart from a
    // successful beat.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"status":"not_found","message":"engine e1 not found. Please register first."})");
    EXPECT_FALSE(redis().exists(scope + ":engine:e1"));
}

TEST_F(HeartbeatTest, ScopeSelectsTheKey) {
    auto scope = unique_scope();
    redis().command({"HSET", scope + ":agent:a", "addr", "x"});
    // Without the scope the unscoped key is meant, which does not exist.
    auto unscoped = post_json(
        port(), "/heartbeat", R"({"entity_type":"agent","entity_id":")" + scope + R"(-a"})");
    // The id sent is the scope followed by "-a", so the lookup goes to `agent:<scope>-a` while the
    // planted hash sits at `<scope>:agent:a`.
    EXPECT_NE(unscoped.body.find("not_found"), std::string::npos);
    auto scoped = post_json(port(), "/heartbeat", beat_body("agent", "a", scope));
    EXPECT_NE(scoped.body.find(R"("status":"ok")"), std::string::npos);
    // A part holding ":" simply adds segments; an empty scope is no scope.
    redis().command({"HSET", "engine:" + scope + ":b", "kind", "k"});
    auto colon =
        post_json(port(),
                  "/heartbeat",
                  R"({"entity_type":"engine","entity_id":")" + scope + R"(:b","scope":""})");
    EXPECT_NE(colon.body.find(R"("status":"ok")"), std::string::npos);
    // HSET leaves the key without an expiry, which Redis reports as a negative TTL, so a positive
    // value shows that the beat set one.
    EXPECT_GT(redis().ttl("engine:" + scope + ":b"), 0);
}

TEST_F(HeartbeatTest, ExpiredKeyStaysGone) {
    auto scope = unique_scope();
    auto key = scope + ":agent:gone";
    redis().command({"HSET", key, "addr", "x"});
    redis().command({"PEXPIRE", key, "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto reply = post_json(port(), "/heartbeat", beat_body("agent", "gone", scope));
    EXPECT_NE(reply.body.find("not_found"), std::string::npos);
    EXPECT_FALSE(redis().exists(key));
}

TEST_F(HeartbeatTest, BodyRejectionsAnswerBeforeRedisIsTouched) {
    struct Case {
        std::string content_type;
        std::string body;
        int status;
        std::string text;
    };
    // Broken JSON, an empty body and invalid UTF-8 give 400, while well-formed JSON of the wrong
    // shape gives 422. Texts ending in ": " leave the parser's own detail open.
    const Case cases[] = {
        {"",
         R"({"entity_type":"a","entity_id":"b"})",
         415,
         "Expected request with `Content-Type: application/json`"},
        {"text/plain",
         R"({"entity_type":"a","entity_id":"b"})",
         415,
         "Expected request with `Content-Type: application/json`"},
        {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
        {"application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"application/json",
         R"({"entity_id":"b"})",
         422,
         "Failed to deserialize the JSON body into the target type: missing field `entity_type`"},
        {"application/json",
         R"({"entity_type":"a","entity_id":"b","entity_id":"c"})",
         422,
         "Failed to deserialize the JSON body into the target type: duplicate field `entity_id`"},
        {"application/json",
         R"({"entity_type":1,"entity_id":"b"})",
         422,
         "Failed to deserialize the JSON body into the target type: entity_type: invalid type: "
         "integer `1`, expected a string"},
        {"application/json",
         R"({"entity_type":"a","entity_id":"b","scope":7})",
         422,
         "Failed to deserialize the JSON body into the target type: scope: invalid type: "
         "integer `7`, expected a string"},
        {"application/json",
         "[1,2]",
         422,
         "Failed to deserialize the JSON body into the target type: invalid type: sequence, "
         "expected a JSON object"},
        {"application/json; charset=utf-8",
         "{\"entity_type\":\"a\xff\",\"entity_id\":\"b\"}",
         400,
         "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty content type in the table means that the test passes no such header, which is a
        // different case from sending an empty one.
        if (!c.content_type.empty()) {
            headers.emplace_back("Content-Type", c.content_type);
        }
        auto reply = http_request(port(), "POST", "/heartbeat", c.body, headers);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.body;
        // Only the beginning is compared, so a longer answer passes; a shorter one fails, as
        // substr then returns less than the expected text.
        EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text) << c.body;
    }
    EXPECT_TRUE(service().log_lines("velkor::error").empty());
}

}  // namespace
}  // namespace velkor::testing
