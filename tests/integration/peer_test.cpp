/*
 * Registers and lists peer agents through the service's /start_peer_agent and /query endpoints and
 * checks what lands in Redis. A registration becomes the hash `SCOPE:agent:NAME`, where the name
 * is the given alias or a prefix joined to a counter kept per scope, and a listing is built from
 * those hashes. Some tests write keys directly, to put in place states that a registration would
 * not produce. Unique scopes keep the tests apart, and registered hashes expire after 60 s.
 */
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class PeerAgentTest : public ServiceTest {
protected:
    // A client address that counts as this host, so the answer carries the service's own URL
    // and nothing is resolved. Each test passes its own tag, so its log lines can be found.
    // (Short: a hash holding a value over 64 bytes no longer keeps its fields in written order.)
    static std::string local_address(const std::string& tag) { return "localhost-" + tag; }

    // Returns the reply unchecked, because callers also expect 409 and 500. Bodies with duplicate
    // members cannot be built as a json object, so those tests call post_json() with raw text.
    static HttpReply start(const json& body) {
        return post_json(port(), "/start_peer_agent", body.dump());
    }
    // A wrong status is recorded without stopping the test, and the body is parsed all the same; a
    // body that is not JSON then throws.
    static json query(const json& body) {
        auto reply = post_json(port(), "/query", body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body);
    }
    // The hash fields in stored order.
    static std::vector<std::pair<std::string, std::string>> fields(const std::string& key) {
        // Kept as a list of pairs, since a std::map would sort the names and hide the order in
        // which the service wrote them.
        return redis::as_string_map(redis().command({"HGETALL", key})).value();
    }
    // Lets the key lapse through Redis's own expiry, not DEL, so the test meets the same state as
    // a registration that ran out. It polls for up to 200 * 5 ms, about one second, and returns
    // without a failure of its own if the key is still there.
    static void expire_now(const std::string& key) {
        redis().command({"PEXPIRE", key, "1"});
        for (int i = 0; i < 200 && redis().exists(key); ++i) {
            std::this_thread::sleep_for(5ms);
        }
    }
};

// The number is written in hexadecimal, so the tenth name is agent-a and the sixteenth agent-10.
// All prefixes in a scope draw from one counter: after 16 names, `gpu` gets 17, written gpu-11.
TEST_F(PeerAgentTest, GeneratedNamesCountInHexPerScopeAndPrefixesShareTheCounter) {
    auto scope = unique_scope();
    struct Step {
        std::optional<std::string> prefix;
        std::string name;
    };
    std::vector<Step> steps;
    const char* expected[] = {"agent-1",
                              "agent-2",
                              "agent-3",
                              "agent-4",
                              "agent-5",
                              "agent-6",
                              "agent-7",
                              "agent-8",
                              "agent-9",
                              "agent-a",
                              "agent-b",
                              "agent-c",
                              "agent-d",
                              "agent-e",
                              "agent-f",
                              "agent-10"};
    for (const char* name : expected) {
        steps.push_back({std::nullopt, name});
    }
    steps.push_back({"gpu", "gpu-11"});
    steps.push_back({std::nullopt, "agent-12"});
    // An empty prefix is used as given and not replaced by the default, which leaves a name
    // starting with the dash: 19 is 13 in hexadecimal.
    steps.push_back({"", "-13"});
    steps.push_back({"agent", "agent-14"});

    for (const auto& step : steps) {
        json body = {{"address", local_address("naming")}, {"scope", scope}};
        // The member is left out instead of being set to null, since a null `name_prefix` is
        // rejected with 422.
        if (step.prefix) {
            body["name_prefix"] = *step.prefix;
        }
        auto reply = start(body);
        // Stops at the first failure, because a missed step would shift each later number.
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body,
                  R"({"status":"ok","name":")" + step.name + R"(","redis_address":")" +
                      redis_server().url() + R"("})");
        EXPECT_TRUE(redis().exists(scope + ":agent:" + step.name)) << step.name;
    }
    // The counter itself is stored in decimal: 16 + 4 names make 20, the same number as the 14 in
    // the last name. A TTL of -1 means no expiry, so numbers are not reused once the agents have
    // expired.
    EXPECT_EQ(redis().get(scope + ":agent_name_counter"), "20");
    EXPECT_EQ(redis().ttl(scope + ":agent_name_counter"), -1);

    // Another scope counts on its own.
    auto other = unique_scope();
    auto reply = start({{"address", local_address("naming")}, {"scope", other}});
    EXPECT_NE(reply.body.find(R"("name":"agent-1")"), std::string::npos) << reply.body;
}

// Follows one registration with all optional members through the reply, the stored hash, its
// lifetime and the log, then repeats it without them.
TEST_F(PeerAgentTest, RegistrationWritesTheHashInOrderAndEchoesTheResource) {
    auto scope = unique_scope();
    auto address = local_address("full");
    std::string alias = "full";
    std::string body = R"({"alias":")" + alias + R"(","device":"mlx5_0","ib_port":2,)" +
                       R"("link_type":"RoCE","address":")" + address + R"(","scope":")" + scope +
                       R"(","resource":{"b":[1,{"z":null,"y":true}],"a":"x"}})";
    auto before = std::chrono::system_clock::now();
    auto reply = post_json(port(), "/start_peer_agent", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    // Object members come back sorted at every depth, while array elements keep their order. The
    // same text is stored in the hash.
    const std::string sorted = R"({"a":"x","b":[1,{"y":true,"z":null}]})";
    EXPECT_EQ(reply.body,
              R"({"status":"ok","name":")" + alias + R"(","redis_address":")" +
                  redis_server().url() + R"(","resource":)" + sorted + "}");

    auto key = scope + ":agent:" + alias;
    auto stored = fields(key);
    ASSERT_EQ(stored.size(), 8u);
    auto updated_at = std::stoll(stored[1].second);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The stored time has whole seconds, so the earlier bound is cut to seconds too; otherwise a
    // start at 10.9 s would seem later than a stamp of 10.
    auto then = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(updated_at, then);
    EXPECT_LE(updated_at, now);
    // The time is checked by range above, then replaced by a fixed mark so the whole hash can be
    // compared at once, order included. The resource is expected twice, as `resource` and as
    // `topology`.
    stored[1].second = "T";
    EXPECT_EQ(stored,
              (std::vector<std::pair<std::string, std::string>>{{"addr", address},
                                                                {"updated_at", "T"},
                                                                {"memory_keys", "[]"},
                                                                {"device", "mlx5_0"},
                                                                {"ib_port", "2"},
                                                                {"link_type", "RoCE"},
                                                                {"resource", sorted},
                                                                {"topology", sorted}}));
    // The lifetime is 60 s; the lower bound leaves a few seconds for a slow run between the write
    // and this check.
    EXPECT_GT(redis().ttl(key), 55);
    EXPECT_LE(redis().ttl(key), 60);

    // The log lines of a registration, at their levels and targets.
    auto registering = service().log_lines("address=" + address);
    ASSERT_EQ(registering.size(), 1u) << service().log();
    EXPECT_NE(
        registering[0].find(
            R"( INFO http_request{method=POST uri=/start_peer_agent}: velkor::handlers::peer: )"
            R"(Registering agent: device=Some("mlx5_0"), ib_port=Some(2), )"
            R"(link_type=Some("RoCE"), address=)"),
        std::string::npos)
        << registering[0];
    // The space after the alias ends the name, so a longer alias starting with the same letters
    // would not be counted.
    auto registered = service().log_lines("Registered peer agent: " + alias + " ");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_NE(registered[0].find(" INFO "), std::string::npos);
    EXPECT_TRUE(registered[0].ends_with("velkor::redis_repo: Registered peer agent: " + alias +
                                        " (TTL: 60s)"))
        << registered[0];
    auto sending = service().log_lines("Sending response for agent " + alias + ":");
    ASSERT_EQ(sending.size(), 1u);
    EXPECT_TRUE(sending[0].ends_with("velkor::handlers::peer: Sending response for agent " + alias +
                                     ": status=ok, redis_address=" + redis_server().url() +
                                     " (client address: " + address + ")"))
        << sending[0];

    // Without optional members none of their fields is written; a null resource is none.
    std::string bare_alias = "bare";
    auto bare = start({{"alias", bare_alias},
                       {"address", address},
                       {"scope", scope},
                       {"device", nullptr},
                       {"resource", nullptr}});
    EXPECT_EQ(bare.body.find("resource"), std::string::npos) << bare.body;
    // What remains are `addr`, `updated_at` and `memory_keys`, which every registration writes. A
    // null `device` counts as absent, like the null resource.
    EXPECT_EQ(fields(scope + ":agent:" + bare_alias).size(), 3u);
    // The earlier registration used the same address, so the `None` values are what single out
    // this one's line.
    EXPECT_EQ(
        service().log_lines("device=None, ib_port=None, link_type=None, address=" + address).size(),
        1u);
}

// When a generated name is taken, the service moves on to the next number and leaves the existing
// hash as it was.
TEST_F(PeerAgentTest, GeneratedNameSkipsALiveHashItDidNotCreate) {
    auto scope = unique_scope();
    auto key = scope + ":agent:agent-1";
    // An agent registered earlier under the alias "agent-1".
    redis().command({"HSET", key, "addr", "old", "device", "mlx5_9", "extra", "kept"});
    auto reply = start({{"address", "127.0.0.1"}, {"scope", scope}, {"ib_port", 3}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(R"("name":"agent-2")"), std::string::npos) << reply.body;
    EXPECT_EQ(redis().hgetall(key),
              (std::map<std::string, std::string>{
                  {"addr", "old"}, {"device", "mlx5_9"}, {"extra", "kept"}}));
    // Still without expiry: trying the name did not even set a lifetime on the foreign hash.
    EXPECT_EQ(redis().ttl(key), -1);
    auto stored = redis().hgetall(scope + ":agent:agent-2");
    EXPECT_EQ(stored["addr"], "127.0.0.1");
    EXPECT_EQ(stored["ib_port"], "3");
    EXPECT_GT(redis().ttl(scope + ":agent:agent-2"), 55);
}

// An alias is unique within a scope only while its hash exists, and a refusal must change nothing.
TEST_F(PeerAgentTest, AliasIsRefusedWhileItLivesInItsScope) {
    auto scope = unique_scope();
    auto key = scope + ":agent:gpu0";
    auto first = start({{"alias", "gpu0"}, {"address", "127.0.0.1"}, {"scope", scope}});
    ASSERT_EQ(first.status, 200) << first.body;

    auto again = start({{"alias", "gpu0"}, {"address", "10.0.0.2"}, {"scope", scope}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body,
              R"({"message":"Peer agent alias 'gpu0' already exists in this scope",)"
              R"("status":"error"})");
    // The refused request carried another address, so the old one proves that the stored hash was
    // not overwritten.
    EXPECT_EQ(redis().hgetall(key)["addr"], "127.0.0.1");
    // Registering by alias does not touch the counter, so it uses up no generated numbers.
    EXPECT_FALSE(redis().exists(scope + ":agent_name_counter"));

    // The same alias elsewhere is another agent.
    auto other = unique_scope();
    EXPECT_EQ(start({{"alias", "gpu0"}, {"address", "127.0.0.1"}, {"scope", other}}).status, 200);
    EXPECT_TRUE(redis().exists(other + ":agent:gpu0"));

    // Once the hash has expired the alias is free again.
    expire_now(key);
    auto after = start({{"alias", "gpu0"}, {"address", "127.0.0.1"}, {"scope", scope}});
    EXPECT_EQ(after.status, 200) << after.body;

    // Of simultaneous registrations of one alias exactly one wins.
    std::vector<std::future<int>> racers;
    for (int i = 0; i < 8; ++i) {
        // The launch policy forces real threads. With a deferred one, each request would run only
        // when get() is called, one after another, and there would be no race. The threads only
        // return the status; the shared Redis client is not used in them.
        racers.push_back(std::async(std::launch::async, [&scope] {
            return start({{"alias", "race"}, {"address", "127.0.0.1"}, {"scope", scope}}).status;
        }));
    }
    int won = 0;
    int refused = 0;
    for (auto& r : racers) {
        int status = r.get();
        won += status == 200;
        refused += status == 409;
    }
    EXPECT_EQ(won, 1);
    // One winner and seven refusals account for all eight requests, so none ended in another
    // status such as 500.
    EXPECT_EQ(refused, 7);
}

// Five hashes are stored and four are listed: the one without `addr` is left out, while unreadable
// optional values are replaced by defaults.
TEST_F(PeerAgentTest, ListingFillsDefaultsAndSkipsHashesWithoutAddress) {
    auto scope = unique_scope();
    ASSERT_EQ(start({{"alias", "plain"}, {"address", "127.0.0.1"}, {"scope", scope}}).status, 200);
    // An empty alias is a name of its own, not a request for a generated one, and its key ends in
    // `:agent:`.
    ASSERT_EQ(start({{"alias", ""}, {"address", "127.0.0.1"}, {"scope", scope}}).status, 200);
    ASSERT_EQ(start({{"alias", "rich"},
                     {"address", "127.0.0.1"},
                     {"scope", scope},
                     {"device", "mlx5_1"},
                     {"ib_port", 4294967295u},
                     {"link_type", "IB"},
                     {"resource", {{"b", 1}, {"a", 2}}}})
                  .status,
              200);
    // Written by hand: no address, or stored values that do not read back.
    redis().command({"HSET", scope + ":agent:noaddr", "device", "mlx5_0"});
    // A port that is no number falls back to 1 and a resource that is not JSON to null, yet the
    // valid `memory_keys` beside them are still read.
    redis().command({"HSET",
                     scope + ":agent:odd",
                     "addr",
                     "10.0.0.4",
                     "ib_port",
                     "port-two",
                     "resource",
                     "{not json",
                     "memory_keys",
                     R"(["k1","k2"])"});

    std::map<std::string, json> listed;
    // Indexed by name so that the checks below do not depend on the order in which the service
    // lists agents.
    for (const auto& agent : query({{"scope", scope}})) {
        listed[agent["name"]] = agent;
    }
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed["plain"],
              json::parse(R"({"name":"plain","device":"","ib_port":1,"link_type":"",)"
                          R"("address":"127.0.0.1","resource":null,"memory_keys":[]})"));
    EXPECT_EQ(listed[""]["address"], "127.0.0.1");
    EXPECT_EQ(listed["rich"],
              json::parse(R"({"name":"rich","device":"mlx5_1","ib_port":4294967295,)"
                          R"("link_type":"IB","address":"127.0.0.1","resource":{"a":2,"b":1},)"
                          R"("memory_keys":[]})"));
    EXPECT_EQ(listed["odd"],
              json::parse(R"({"name":"odd","device":"","ib_port":1,"link_type":"",)"
                          R"("address":"10.0.0.4","resource":null,"memory_keys":["k1","k2"]})"));

    // Members in their declared order.
    auto raw = post_json(port(), "/query", R"({"scope":")" + scope + R"("})");
    // The json type sorts members, so their order can only be seen in the raw text. Cutting at the
    // first `}` works because this agent has a null resource and thus no nested object.
    auto at = raw.body.find(R"({"name":"plain")");
    ASSERT_NE(at, std::string::npos) << raw.body;
    EXPECT_EQ(raw.body.substr(at, raw.body.find('}', at) - at + 1),
              R"({"name":"plain","device":"","ib_port":1,"link_type":"",)"
              R"("address":"127.0.0.1","resource":null,"memory_keys":[]})");

    // An empty scope is no scope, and a fresh scope lists nothing.
    EXPECT_EQ(query({{"scope", unique_scope()}}), json::array());
    // The two answers are compared with each other, so the check needs no particular set of
    // unscoped agents.
    EXPECT_EQ(query(json::object()), query({{"scope", ""}}));
}

// A string under an agent key must neither fail the whole listing nor be altered by it.
TEST_F(PeerAgentTest, ListingSkipsAKeyOfAnotherType) {
    auto scope = unique_scope();
    ASSERT_EQ(start({{"alias", "a"}, {"address", "127.0.0.1"}, {"scope", scope}}).status, 200);
    redis().command({"SET", scope + ":agent:y", "not a hash"});
    auto listed = query({{"scope", scope}});
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "a");
    EXPECT_EQ(redis().get(scope + ":agent:y"), "not a hash");
    redis().command({"DEL", scope + ":agent:y"});
}

TEST_F(PeerAgentTest, ScopesAreNeverPatterns) {
    auto base = unique_scope();
    // Each scope would match some of the others if it reached KEYS unescaped.
    const std::vector<std::string> scopes = {
        base + "a", base + "*", base + "?", base + "[a]", base + "\\", base + "\\a", base + ":a"};
    for (const auto& scope : scopes) {
        auto reply = start({{"alias", "n"}, {"address", "127.0.0.1"}, {"scope", scope}});
        ASSERT_EQ(reply.status, 200) << scope;
        // Every agent here has the same name, so the scope is stored as its device to show whose
        // hash a listing returned.
        redis().command({"HSET", scope + ":agent:n", "device", scope});
    }
    for (const auto& scope : scopes) {
        auto listed = query({{"scope", scope}});
        ASSERT_EQ(listed.size(), 1u) << scope << ": " << listed.dump();
        EXPECT_EQ(listed[0]["device"], scope);
        EXPECT_EQ(listed[0]["name"], "n");
    }
    // A scope holding ":" adds segments; the parent scope does not list it.
    auto parent = query({{"scope", base}});
    EXPECT_EQ(parent, json::array()) << parent.dump();
}

TEST_F(PeerAgentTest, RefusedWritesAnswer500AndLeaveNothing) {
    auto scope = unique_scope();
    {
        // Held in an inner block so that its destructor has run before the keys are checked.
        WritesRefused refused(redis());
        auto generated = start({{"address", "127.0.0.1"}, {"scope", scope}});
        EXPECT_EQ(generated.status, 500);
        EXPECT_NE(generated.body.find("NOREPLICAS"), std::string::npos) << generated.body;
        auto aliased = start({{"alias", "a"}, {"address", "127.0.0.1"}, {"scope", scope}});
        EXPECT_EQ(aliased.status, 500);
        EXPECT_NE(aliased.body.find("NOREPLICAS"), std::string::npos) << aliased.body;
    }
    // Covers the name counter as well as the hashes: the refused generated registration must not
    // leave a number behind.
    EXPECT_TRUE(redis().keys(scope + ":*").empty());
}

// Malformed bodies are answered with 422 and a message naming the member and what was expected,
// and no key is written.
TEST_F(PeerAgentTest, BodyRejectionsComeBeforeRedis) {
    auto scope = unique_scope();
    struct Case {
        std::string path;
        std::string body;
        std::string detail;
    };
    // Gives the registration bodies a valid scope of their own, so anything written in spite of
    // the rejection would appear in the final key check.
    const std::string s = R"("scope":")" + scope + R"(")";
    // The integers -1 and 4294967296 lie just outside the unsigned 32-bit range at either end. A
    // null is refused for `name_prefix`, although it is accepted for `device` and `resource`.
    const Case cases[] = {
        {"/start_peer_agent", "{" + s + "}", "missing field `address`"},
        {"/start_peer_agent",
         R"({"address":"a","address":"b",)" + s + "}",
         "duplicate field `address`"},
        {"/start_peer_agent",
         R"({"address":"a","alias":"x","alias":"y",)" + s + "}",
         "duplicate field `alias`"},
        {"/start_peer_agent",
         R"({"address":"a","ib_port":-1,)" + s + "}",
         "ib_port: invalid value: integer `-1`, expected u32"},
        {"/start_peer_agent",
         R"({"address":"a","ib_port":4294967296,)" + s + "}",
         "ib_port: invalid value: integer `4294967296`, expected u32"},
        {"/start_peer_agent",
         R"({"address":"a","ib_port":"1",)" + s + "}",
         "ib_port: invalid type: string \"1\", expected u32"},
        {"/start_peer_agent",
         R"({"address":"a","name_prefix":null,)" + s + "}",
         "name_prefix: invalid type: null, expected a string"},
        {"/start_peer_agent", R"({"address":7,)" + s + "}", "address: invalid type: integer `7`"},
        {"/query", R"({"scope":["x"]})", "scope: invalid type: sequence, expected a string"},
        {"/query", R"({"scope":"a","scope":"b"})", "duplicate field `scope`"},
    };
    for (const auto& c : cases) {
        auto reply = post_json(port(), c.path, c.body);
        EXPECT_EQ(reply.status, 422) << c.body;
        EXPECT_NE(reply.body.find(c.detail), std::string::npos) << c.body << " -> " << reply.body;
    }
    EXPECT_TRUE(redis().keys(scope + ":*").empty());
}

}  // namespace
}  // namespace velkor::testing
