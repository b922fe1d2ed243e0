/*
 * Drives registration and removal over HTTP and follows each change to where it shows: the answer,
 * the Redis hash, the revision counter, the published event and the service log. Subscribers are
 * opened before the request whose event they await, since Redis pub/sub does not keep messages for
 * latecomers. Counters belong to one scope and type, so a fresh scope is what lets a test expect
 * revision 1. Refused requests are checked for leaving no key, event or log line behind.
 */
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class EntityRegistrationTest : public ServiceTest {
protected:
    /// A connection of its own, subscribed to `channel`. After `next_message` timed out the
    /// connection is spent.
    static std::unique_ptr<RedisClient> subscribe(const std::string& channel) {
        // Redis restricts what a subscribed connection may send, so the shared `redis()` client
        // cannot double as subscriber.
        auto sub = std::make_unique<RedisClient>(redis_server().port());
        sub->command({"SUBSCRIBE", channel});
        return sub;
    }

    /// How many lines of the service log have `level` and end in `target_and_message`.
    static std::size_t logged(const std::string& level, const std::string& target_and_message) {
        std::size_t n = 0;
        for (const auto& line : service().log_lines(target_and_message)) {
            // The blanks make the level match as a whole word. `ends_with` drops lines that go on
            // after the text, so a search for `id=r-1` does not count `id=r-12`.
            if (line.find(" " + level + " ") != std::string::npos &&
                line.ends_with(target_and_message)) {
                ++n;
            }
        }
        return n;
    }
};

/// `members` plus the scope, as one JSON object.
std::string scoped_body(const std::string& members, const std::string& scope) {
    // Unlike `members`, `scope` is always sent: an empty one becomes `"scope":""`, which a test
    // below uses on purpose.
    return "{" + members + (members.empty() ? "" : ",") + R"("scope":")" + scope + R"("})";
}

/// The seven hash fields with `info` taken apart: checked separately by the callers.
std::map<std::string, std::string> without_info(std::map<std::string, std::string> fields) {
    // The map is taken by value, so the caller's copy keeps its `info`.
    fields.erase("info");
    return fields;
}

TEST_F(EntityRegistrationTest, RegisterWritesTheHashAndPublishesTheAddEventAsStored) {
    auto scope = unique_scope();
    auto id = "e1-" + scope;
    auto key = scope + ":engine:" + id;
    auto sub = subscribe(scope + ":halv_events:engine_update");
    // `kind` goes into the body as raw JSON text, so the caller does the escaping.
    auto register_as = [&](const std::string& kind) {
        return post_json(
            port(),
            "/register",
            scoped_body(R"("entity_type":"engine","entity_id":")" + id + R"(","kind":")" + kind +
                            R"(","endpoint":"10.0.0.1:9000","metadata":{"b":1,)"
                            R"("a":{"d":2.50,"c":[3]}})",
                        scope));
    };

    // The backslash is part of the JSON, so the kind is `gpu"x`. It appears bare in the hash field
    // and the log, and escaped in `info` and in the event.
    auto reply = register_as(R"(gpu\"x)");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.body,
              R"({"status":"ok","message":"Entity engine:)" + id + R"( registered successfully"})");

    // Members are sorted at each level and 2.50 becomes 2.5. `id` repeats `entity_id`, and the
    // resource that was not sent is null.
    const std::string info = R"({"endpoint":"10.0.0.1:9000","entity_id":")" + id +
                             R"(","entity_type":"engine","id":")" + id +
                             R"(","kind":"gpu\"x","metadata":{"a":{"c":[3],"d":2.5},"b":1},)"
                             R"("resource":null})";
    auto fields = redis().hgetall(key);
    EXPECT_EQ(fields["info"], info);
    // The fields are encoded differently: `kind` is plain text, `endpoint` is JSON and keeps its
    // quotes, and the missing resource is an empty string where `info` has null.
    EXPECT_EQ(without_info(fields),
              (std::map<std::string, std::string>{{"entity_type", "engine"},
                                                  {"entity_id", id},
                                                  {"kind", "gpu\"x"},
                                                  {"endpoint", "\"10.0.0.1:9000\""},
                                                  {"metadata", R"({"a":{"c":[3],"d":2.5},"b":1})"},
                                                  {"resource", ""}}));
    // The expiry is 60 seconds; the lower bound leaves a slow run five seconds before the check
    // fails.
    EXPECT_GT(redis().ttl(key), 55);
    EXPECT_LE(redis().ttl(key), 60);
    EXPECT_EQ(redis().get(scope + ":halv_meta:engine_revision"), "1");

    // The event is concatenated inside the script: bare timestamp, payload as stored.
    auto event = sub->next_message(5s);
    ASSERT_TRUE(event);
    std::smatch m;
    // The groups are id, timestamp and payload. The payload is captured as text, because parsing
    // it would hide differences in member order or number format. Its `.*` is greedy, so the last
    // brace closes the event and the ones before it stay in the payload.
    const std::regex add(
        R"re(\{"event_type":"ADD","entity_type":"engine","entity_id":"([^"]*)",)re"
        R"re("kind":"gpu\\"x","timestamp":([0-9]+),"revision":1,"payload":(.*)\})re");
    // `m` points into `*event`, which must stay alive and unchanged while the groups are read.
    ASSERT_TRUE(std::regex_match(*event, m, add)) << *event;
    EXPECT_EQ(m[1], id);
    // Allows five seconds between the clock behind the event and the one read here.
    EXPECT_LE(std::abs(std::stoll(m[2]) - static_cast<long long>(std::time(nullptr))), 5);
    EXPECT_EQ(m[3], info);

    EXPECT_EQ(logged("INFO",
                     "velkor::handlers::entity: Registering entity: type=engine, id=" + id +
                         ", kind=gpu\"x"),
              1u);
    EXPECT_EQ(logged("INFO",
                     "velkor::redis_repo: Registered entity: engine:" + id +
                         " kind=gpu\"x (revision: 1, TTL: 60s)"),
              1u);

    // Registering again replaces every field, restarts the expiry and counts once more.
    redis().command({"EXPIRE", key, "5"});
    // The same id with another kind, so that a field left over from the first registration would
    // show.
    EXPECT_EQ(register_as("cpu").status, 200);
    EXPECT_EQ(redis().keys(scope + ":engine:*"), std::vector<std::string>{key});
    EXPECT_EQ(redis().hgetall(key)["kind"], "cpu");
    // The expiry had been cut to 5 seconds, so a value above 55 can only come from the second
    // registration.
    EXPECT_GT(redis().ttl(key), 55);
    EXPECT_EQ(redis().get(scope + ":halv_meta:engine_revision"), "2");
    auto second = sub->next_message(5s);
    ASSERT_TRUE(second);
    auto parsed = json::parse(*second);
    EXPECT_EQ(parsed["revision"], 2);
    EXPECT_EQ(parsed["kind"], "cpu");
    EXPECT_EQ(parsed["payload"]["kind"], "cpu");
}

// Each row is registered under its own id and checked in three places: the separate hash fields,
// the combined `info`, and the lookup answer.
TEST_F(EntityRegistrationTest, FreeFormValuesAreStoredReencoded) {
    // The last three members are the expected text of the hash fields, where an empty string means
    // that no value is stored.
    struct Case {
        std::string members;  // endpoint, metadata and resource as sent
        std::string endpoint;
        std::string metadata;
        std::string resource;
    };
    // Leaving out `metadata` stores `{}`, but an explicit null stays `null`; for `endpoint` and
    // `resource` both end up empty. Integers must not pass through a double: 9007199254740993 is
    // 2^53+1 and would come back as 9007199254740992. 100000000000000000000 does not fit 64 bits
    // and becomes 1e+20, while 1e2 becomes 100.0.
    const std::vector<Case> cases = {
        {"", "", "{}", ""},
        {R"("endpoint":null,"metadata":null,"resource":null)", "", "null", ""},
        {R"("endpoint":"tcp://h:1")", R"("tcp://h:1")", "{}", ""},
        {R"("endpoint":5,"metadata":"text","resource":false)", "5", R"("text")", "false"},
        {R"("endpoint":{"port":1,"host":"h"},"resource":[{"z":1,"a":{"y":2,"x":3}}])",
         R"({"host":"h","port":1})",
         "{}",
         R"([{"a":{"x":3,"y":2},"z":1}])"},
        {R"("metadata":{"u":18446744073709551615,"i":-9223372036854775808,)"
         R"("p":9007199254740993,"z":0})",
         "",
         R"({"i":-9223372036854775808,"p":9007199254740993,"u":18446744073709551615,"z":0})",
         ""},
        {R"("metadata":[0.1,1.0,1e2,2.50,1e300,1.5e-8,100000000000000000000,-0.0,)"
         R"(-3.5561693938148423e-26],"resource":3.5)",
         "",
         "[0.1,1.0,100.0,2.5,1e+300,1.5e-08,1e+20,-0.0,-3.556169393814842e-26]",
         "3.5"},
        {R"("endpoint" : [ 1 , "\u00e9\n" ] , "metadata" : { } )", R"([1,"é\n"])", "{}", ""},
    };
    auto scope = unique_scope();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Not "c" + std::to_string(i): there GCC 12 at -O3 reports a false -Wrestrict.
        std::string id = "c";
        id += std::to_string(i);
        auto members = R"("entity_type":"engine","entity_id":")" + id + R"(","kind":"k")";
        if (!c.members.empty()) {
            members += "," + c.members;
        }
        ASSERT_EQ(post_json(port(), "/register", scoped_body(members, scope)).status, 200)
            << c.members;

        auto fields = redis().hgetall(scope + ":engine:" + id);
        EXPECT_EQ(fields["endpoint"], c.endpoint) << c.members;
        EXPECT_EQ(fields["metadata"], c.metadata) << c.members;
        EXPECT_EQ(fields["resource"], c.resource) << c.members;
        // The empty string of a hash field corresponds to null inside `info`. `metadata` needs no
        // such step, since its expected text is never empty.
        auto or_null = [](const std::string& text) { return text.empty() ? "null" : text; };
        const std::string info = R"({"endpoint":)" + or_null(c.endpoint) + R"(,"entity_id":")" +
                                 id + R"(","entity_type":"engine","id":")" + id +
                                 R"(","kind":"k","metadata":)" + c.metadata + R"(,"resource":)" +
                                 or_null(c.resource) + "}";
        EXPECT_EQ(fields["info"], info) << c.members;

        // Read back, the document keeps every number as stored.
        auto lookup =
            post_json(port(),
                      "/get_entity_info",
                      scoped_body(R"("entity_type":"engine","entity_id":")" + id + "\"", scope));
        // Compared as text, because a parsed comparison would let 1e+20 and 100000000000000000000
        // pass as equal.
        EXPECT_EQ(lookup.body, R"({"status":"ok","entity_info":)" + info + "}") << c.members;
    }
}

TEST_F(EntityRegistrationTest, DefaultTypeAndScopesSelectKeysCountersAndChannels) {
    auto scope = unique_scope();
    auto reply =
        post_json(port(), "/register", scoped_body(R"("entity_id":"a:b","kind":"k")", scope));
    // No type was sent, so the message shows the default `service`.
    EXPECT_EQ(reply.body,
              R"({"status":"ok","message":"Entity service:a:b registered successfully"})");
    EXPECT_TRUE(redis().exists(scope + ":service:a:b"));  // a colon in the id is kept as it is
    EXPECT_EQ(redis().get(scope + ":halv_meta:service_revision"), "1");
    // Comparing the position with 0 makes this a prefix test; the members after `entity_type` are
    // left open.
    EXPECT_EQ(post_json(port(), "/get_entity_info", scoped_body(R"("entity_id":"a:b")", scope))
                  .body.find(R"({"status":"ok","entity_info":{"endpoint":null,"entity_id":"a:b",)"
                             R"("entity_type":"service")"),
              0u);

    // One type, scoped and unscoped: two entities with their own counters and channels. An
    // empty scope is no scope.
    auto type = "t-" + scope;
    auto scoped_sub = subscribe(scope + ":halv_events:" + type + "_update");
    auto unscoped_sub = subscribe("halv_events:" + type + "_update");
    auto members = R"("entity_type":")" + type + R"(","entity_id":"x","kind":"k")";
    // The first and third requests address the same entity, `type:x`, once without a scope and
    // once with an empty one. That brings the unscoped counter to 2 and the scoped one to 1.
    EXPECT_EQ(post_json(port(), "/register", "{" + members + "}").status, 200);
    EXPECT_EQ(post_json(port(), "/register", scoped_body(members, scope)).status, 200);
    EXPECT_EQ(post_json(port(), "/register", scoped_body(members, "")).status, 200);
    EXPECT_TRUE(redis().exists(type + ":x"));
    EXPECT_TRUE(redis().exists(scope + ":" + type + ":x"));
    EXPECT_EQ(redis().get("halv_meta:" + type + "_revision"), "2");
    EXPECT_EQ(redis().get(scope + ":halv_meta:" + type + "_revision"), "1");
    // Both unscoped registrations arrive on the channel without a prefix, in the order they were
    // made.
    for (int revision : {1, 2}) {
        auto event = unscoped_sub->next_message(5s);
        ASSERT_TRUE(event);
        EXPECT_EQ(json::parse(*event)["revision"], revision);
    }
    auto scoped_event = scoped_sub->next_message(5s);
    ASSERT_TRUE(scoped_event);
    EXPECT_EQ(json::parse(*scoped_event)["revision"], 1);
    // Shows that the unscoped events did not reach the scoped channel. The timeout uses the
    // connection up, so this has to be its last read.
    EXPECT_FALSE(scoped_sub->next_message(300ms));
}

TEST_F(EntityRegistrationTest, UnregisterPublishesRemoveAndAnUnknownEntityIsASuccess) {
    auto scope = unique_scope();
    auto id = "r-" + scope;
    auto members = R"("entity_type":"engine","entity_id":")" + id + "\"";
    ASSERT_EQ(post_json(port(), "/register", scoped_body(members + R"(,"kind":"k")", scope)).status,
              200);
    // Opened after the registration, so the ADD event is already gone and the first message is the
    // REMOVE.
    auto sub = subscribe(scope + ":halv_events:engine_update");

    const std::string ok =
        R"({"status":"ok","message":"Entity engine:)" + id + R"( unregistered successfully"})";
    auto reply = post_json(port(), "/unregister", scoped_body(members, scope));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, ok);
    EXPECT_FALSE(redis().exists(scope + ":engine:" + id));
    // Removal draws from the same counter as registration: 1 for the register, 2 for this.
    EXPECT_EQ(redis().get(scope + ":halv_meta:engine_revision"), "2");

    auto event = sub->next_message(5s);
    ASSERT_TRUE(event);
    auto removed = json::parse(*event);
    // The five are event type, entity type, id, timestamp and revision.
    EXPECT_EQ(removed.size(), 5u) << *event;  // no payload
    EXPECT_EQ(removed["event_type"], "REMOVE");
    EXPECT_EQ(removed["entity_type"], "engine");
    EXPECT_EQ(removed["entity_id"], id);
    EXPECT_EQ(removed["revision"], 2);
    // Here the timestamp is a JSON string, whereas the ADD event has a bare number. The ASSERT
    // stops the test before `get` would throw on another type.
    ASSERT_TRUE(removed["timestamp"].is_string()) << *event;
    auto timestamp = std::stoll(removed["timestamp"].get<std::string>());
    EXPECT_LE(std::abs(timestamp - static_cast<long long>(std::time(nullptr))), 5);
    EXPECT_EQ(
        logged("INFO", "velkor::handlers::entity: Unregistering entity: type=engine, id=" + id),
        1u);
    EXPECT_EQ(
        logged("INFO", "velkor::redis_repo: Unregistered entity: engine:" + id + " (revision: 2)"),
        1u);

    // Gone now: still 200, with a WARN, and neither the counter nor the channel moves.
    auto again = post_json(port(), "/unregister", scoped_body(members, scope));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, ok);
    EXPECT_EQ(redis().get(scope + ":halv_meta:engine_revision"), "2");
    EXPECT_EQ(logged("WARN",
                     "velkor::redis_repo: Unregister entity: engine:" + id +
                         " not found (already removed or never registered), treating as success"),
              1u);
    // The REMOVE was read above, so a second one would be the next message. Waiting spends the
    // connection, hence its place after the last expected event.
    EXPECT_FALSE(sub->next_message(300ms));

    // Nothing of type `service` was registered in this scope, so the counter key must still be
    // missing afterwards, not merely unchanged.
    auto never = post_json(port(), "/unregister", scoped_body(R"("entity_id":"never")", scope));
    EXPECT_EQ(never.body,
              R"({"status":"ok","message":"Entity service:never unregistered successfully"})");
    EXPECT_FALSE(redis().exists(scope + ":halv_meta:service_revision"));
}

// If drawing a revision and publishing its event were separate steps, one registration could draw
// 1, another draw 2 and publish first. The subscriber would then see 2 before 1 and the loop below
// would fail.
TEST_F(EntityRegistrationTest, ConcurrentRegistrationsPublishConsecutiveRevisionsInOrder) {
    constexpr int kCount = 48;
    auto scope = unique_scope();
    auto sub = subscribe(scope + ":halv_events:burst_update");
    // Sized up front, so each thread writes its own element without a lock and the storage never
    // moves.
    std::vector<int> statuses(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            auto members =
                R"("entity_type":"burst","entity_id":"b)" + std::to_string(i) + R"(","kind":"k")";
            statuses[i] = post_json(port(), "/register", scoped_body(members, scope)).status;
        });
    }
    // The statuses may be read only once the threads have ended.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(kCount, 200));

    std::set<std::string> ids;
    // Events arrive on one connection in publishing order, so the n-th must carry revision n. A
    // lost event shows up as a gap or, at the end, as a timeout.
    for (int expected = 1; expected <= kCount; ++expected) {
        auto event = sub->next_message(5s);
        ASSERT_TRUE(event) << "event " << expected << " never came";
        auto parsed = json::parse(*event);
        EXPECT_EQ(parsed["revision"], expected);
        ids.insert(parsed["entity_id"].get<std::string>());
    }
    // 48 different ids in 48 events mean that no registration was announced twice in place of
    // another.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(redis().get(scope + ":halv_meta:burst_revision"), std::to_string(kCount));
}

TEST_F(EntityRegistrationTest, BadBodiesAreRefusedBeforeAnythingIsWrittenOrPublished) {
    auto scope = unique_scope();
    auto id = "bad-" + scope;
    auto sub = subscribe(scope + ":halv_events:service_update");
    // Only the beginning of the answer is compared, up to the end of a row's `detail`; whatever
    // follows is left open.
    const std::string de = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string route;
        std::string members;
        std::string detail;
    };
    // A repeated member is refused rather than the last one winning, even for the free-form
    // `metadata`. A null `entity_type` is an error for `/register`, though `/list_entities` takes
    // it as no filter.
    const std::vector<Case> cases = {
        {"/register", R"("entity_id":5,"kind":"k")", "entity_id: invalid type: integer `5`"},
        {"/register", R"("entity_id":"ID","kind":["k"])", "kind: invalid type: sequence"},
        {"/register", R"("entity_id":"ID","kind":null)", "kind: invalid type: null"},
        {"/register", R"("kind":"k")", "missing field `entity_id`"},
        {"/register", R"("entity_id":"ID")", "missing field `kind`"},
        {"/register", R"("entity_id":"ID","kind":"k","kind":"j")", "duplicate field `kind`"},
        {"/register", R"("entity_type":null,"entity_id":"ID","kind":"k")", "entity_type: invalid"},
        {"/register",
         R"("entity_id":"ID","kind":"k","metadata":1,"metadata":2)",
         "duplicate field `metadata`"},
        {"/unregister", R"("entity_type":"service")", "missing field `entity_id`"},
        {"/unregister", R"("entity_id":"ID","entity_id":"ID")", "duplicate field `entity_id`"},
        {"/unregister", R"("entity_id":true)", "entity_id: invalid type: boolean `true`"},
        {"/get_entity_info", R"("entity_id":1)", "entity_id: invalid type: integer `1`"},
        {"/list_entities", R"("kind":1)", "kind: invalid type: integer `1`"},
        {"/list_entities",
         R"("entity_type":"a","entity_type":"b")",
         "duplicate field `entity_type`"},
    };
    for (const auto& c : cases) {
        // Puts the unique id in for each `ID`, so that the log can be searched for it afterwards.
        // Matching is case-sensitive, which leaves names such as `entity_id` alone.
        auto members = std::regex_replace(c.members, std::regex("ID"), id);
        auto reply = post_json(port(), c.route, scoped_body(members, scope));
        EXPECT_EQ(reply.status, 422) << c.route << " " << members;
        // `substr` cuts to what is there, so a shorter body fails the comparison instead of
        // throwing.
        EXPECT_EQ(reply.body.substr(0, de.size() + c.detail.size()), de + c.detail)
            << c.route << " " << members;
    }
    // Covers entity hashes and revision counters alike, since both keys start with the scope.
    EXPECT_TRUE(redis().keys(scope + ":*").empty());
    // The id would appear in the "Registering entity" line, so its absence shows that the refusal
    // came before that was logged.
    EXPECT_TRUE(service().log_lines(id).empty());
    // No `/register` row names a usable type, so a wrongly published event would come on the
    // channel of the default type `service`.
    EXPECT_FALSE(sub->next_message(300ms));
}

}  // namespace
}  // namespace velkor::testing
