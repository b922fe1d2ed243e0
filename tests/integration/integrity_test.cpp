// Two service instances on one Redis, written to at the same moment, and keys of one family
// met by the routes of another: no acknowledged write may be lost, and no request may damage a
// key it does not own.

#include <algorithm>
#include <functional>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using json = nlohmann::json;
using Peers = std::vector<std::string>;

// Adds a second service to the one ServiceTest starts, on the same directory and Redis, so that
// requests can race between two processes and not just between threads of one. The helpers build
// requests, release them together and read the resulting keys straight from Redis, without going
// through a service.
class IntegrityTest : public ServiceTest {
protected:
    static void SetUpTestSuite() {
        // The base has to run first: the second instance is built from its directory and the URL
        // of its Redis.
        ServiceTest::SetUpTestSuite();
        other_ = std::make_unique<Velkor>(dir_->path(), redis_->url());
        ASSERT_TRUE(other_->wait_ready()) << other_->log();
    }
    static void TearDownTestSuite() {
        // Stopped before the base tears down, as this instance still uses the directory and Redis
        // that the base set up.
        other_.reset();
        ServiceTest::TearDownTestSuite();
    }

    /// The two instances, taken in turn.
    static int instance(std::size_t i) { return i % 2 == 0 ? port() : other_->port(); }

    /// Runs the requests at the same moment, each on its own thread; their answers in order.
    static std::vector<HttpReply> all_at_once(
        const std::vector<std::function<HttpReply()>>& calls) {
        // The count must equal the number of threads started below. With fewer arrivals every
        // thread would wait forever; with the exact number, the last arrival releases all of them.
        std::latch ready(static_cast<std::ptrdiff_t>(calls.size()));
        std::vector<std::future<HttpReply>> running;
        for (const auto& call : calls) {
            // The async policy is essential: a deferred call would first run inside get(), alone,
            // and block on the latch. Holding `ready` and `call` by reference is fine because each
            // future is waited for before this function returns.
            running.push_back(std::async(std::launch::async, [&ready, &call] {
                ready.arrive_and_wait();
                return call();
            }));
        }
        std::vector<HttpReply> replies;
        for (auto& r : running) {
            // Collected in the order of `calls`, whichever request finished first, so a reply's
            // index matches its request.
            replies.push_back(r.get());
        }
        return replies;
    }

    // Builds the request without sending it. The body is turned into text here and the rest is
    // captured by value, so the callable outlives its arguments and can be run more than once.
    static std::function<HttpReply()> declare(std::size_t on,
                                              const std::string& agent,
                                              const json& body) {
        return [on, agent, text = body.dump()] {
            return post_json(instance(on), "/v1/desired_topology/" + agent, text);
        };
    }

    // An absent key gives nullopt, which stays distinct from a topology stored with an empty peer
    // list. Text that is not JSON, or lacks "target_peers", throws and fails the test.
    static std::optional<Peers> stored_peers(const std::string& key) {
        auto text = redis().get(key);
        if (!text) {
            return std::nullopt;
        }
        return json::parse(*text).at("target_peers").get<Peers>();
    }

    /// The peers named by a stream's entries, oldest first.
    static Peers stream_peers(const std::string& key) {
        Peers out;
        auto reply = redis().command({"XRANGE", key, "-", "+"});
        for (const auto& entry : std::get<redis::RespArray>(reply.value)) {
            // Each XRANGE entry is a pair of id and a flat list of field, value, field, value.
            // Element 1 is that list, and index 3 in it is the value of the second field, so the
            // order in which the fields are written matters here.
            const auto& fields =
                std::get<redis::RespArray>(std::get<redis::RespArray>(entry.value).at(1).value);
            out.push_back(std::get<redis::BulkString>(fields.at(3).value).bytes);
        }
        return out;
    }

    /// A key's type, value and expiry, to see that a refused request left it as it was.
    static std::string snapshot(const std::string& key) {
        // DUMP returns the serialized value whatever its type, so one helper covers strings,
        // hashes, lists and streams. For an absent key it returns null, and the part between the
        // bars stays empty.
        auto type = redis().command({"TYPE", key});
        auto dump = redis().command({"DUMP", key});
        std::string text = std::get<redis::SimpleString>(type.value).text + "|";
        if (auto* b = std::get_if<redis::BulkString>(&dump.value)) {
            text += b->bytes;
        }
        return text + "|" + std::to_string(redis().ttl(key));
    }

    // Static because the suite's setup and teardown are static; one process serves all the tests
    // of this fixture.
    static std::unique_ptr<Velkor> other_;
};

std::unique_ptr<Velkor> IntegrityTest::other_;

// Eight agents, four on each instance, declare the same target as a symmetric peer, so each
// request adds its agent to the target's one stored list. If two requests read the same old list
// and both wrote it back, the second write would drop the first one's peer.
TEST_F(IntegrityTest, SimultaneousSymmetricDeclarationsLoseNoPeer) {
    auto scope = unique_scope();
    constexpr std::size_t kAgents = 8;
    constexpr int kRounds = 40;
    int lost = 0;
    int rounds_with_loss = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A new target each round starts from an empty list, so peers left by an earlier round
        // cannot hide a loss.
        auto target = "t" + std::to_string(round);
        Peers agents;
        std::vector<std::function<HttpReply()>> calls;
        for (std::size_t i = 0; i < kAgents; ++i) {
            agents.push_back("a" + std::to_string(i));
            calls.push_back(
                declare(i,
                        agents.back(),
                        {{"target_peers", {target}}, {"symmetric", true}, {"scope", scope}}));
        }
        for (const auto& reply : all_at_once(calls)) {
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
        // A missing key becomes an empty list and counts as all eight peers lost.
        auto stored = stored_peers(scope + ":spec:topology:" + target).value_or(Peers{});
        // The merge order depends on the race, so the list is sorted before comparing;
        // binary_search below needs that too.
        std::sort(stored.begin(), stored.end());
        int missing = 0;
        for (const auto& agent : agents) {
            missing += std::binary_search(stored.begin(), stored.end(), agent) ? 0 : 1;
        }
        lost += missing;
        rounds_with_loss += missing > 0;
        // Catches what the count of missing peers cannot: with a0 stored twice nothing is missing,
        // yet the size is 9.
        EXPECT_EQ(stored.size(), kAgents) << "round " << round;
        // The stream and the stored topology agree.
        auto streamed = stream_peers(scope + ":stream:" + target);
        std::sort(streamed.begin(), streamed.end());
        // `agents` is already in sorted order only while the indexes have one digit; with eleven
        // agents "a10" would sort before "a2" and this would need a sort of its own.
        EXPECT_EQ(streamed, agents) << "round " << round;
    }
    EXPECT_EQ(lost, 0) << "peers lost in " << rounds_with_loss << " of " << kRounds << " rounds";
}

// Every race must end as one of the two requests' serial orders would have left it.
TEST_F(IntegrityTest, MergeRacingTheTargetsOwnWritesEndsInASerialOutcome) {
    auto scope = unique_scope();
    // The stored topology is compared as text, so the order of the fields and the null for an
    // unset bandwidth are part of what is expected.
    const std::string tail = R"(,"symmetric":false,"scope":")" + scope + R"("})";
    const std::string merged_only = R"({"target_peers":["a"],"min_bw":null)" + tail;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        auto t = "t" + std::to_string(round);
        auto key = scope + ":spec:topology:" + t;
        auto merge =
            declare(1, "a", {{"target_peers", {t}}, {"symmetric", true}, {"scope", scope}});

        // Against the target's own declaration: its topology with or without the agent, never the
        // agent alone.
        auto own =
            declare(0, t, {{"target_peers", {"x", "y"}}, {"min_bw", "1G"}, {"scope", scope}});
        for (const auto& reply : all_at_once({own, merge})) {
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
        auto after = redis().get(key);
        const std::string own_only = R"({"target_peers":["x","y"],"min_bw":"1G")" + tail;
        const std::string both = R"({"target_peers":["x","y","a"],"min_bw":null)" + tail;
        // If the target's own declaration comes last it replaces the list, leaving x and y with
        // "1G". If the merge comes last it appends a and the bandwidth becomes null. A mixture,
        // such as three peers with "1G", fits neither order.
        EXPECT_TRUE(after == own_only || after == both)
            << "round " << round << ": " << after.value_or("(none)");

        // Against a cleanup of the target: gone, or holding the agent alone; never the removed
        // topology brought back.
        std::function<HttpReply()> cleanup = [t, scope] {
            return post_json(
                instance(0), "/cleanup", json{{"agent_name", t}, {"scope", scope}}.dump());
        };
        // Starts from whatever the first race left under the key, and sends the same merge again.
        for (const auto& reply : all_at_once({cleanup, merge})) {
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
        after = redis().get(key);
        // The message may dereference `after` because it is evaluated only on failure, and an
        // empty value has already passed.
        EXPECT_TRUE(!after || after == merged_only) << "round " << round << ": " << *after;
    }
}

TEST_F(IntegrityTest, SimultaneousDeclarationsOfOneAgentKeepTopologyAndCommandsTogether) {
    auto scope = unique_scope();
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        auto agent = "a" + std::to_string(round);
        auto first = declare(0, agent, {{"target_peers", {"p1", "p2"}}, {"scope", scope}});
        auto second = declare(1, agent, {{"target_peers", {"q1", "q2"}}, {"scope", scope}});
        for (const auto& reply : all_at_once({first, second})) {
            ASSERT_EQ(reply.status, 200) << reply.body;
        }
        auto stored = stored_peers(scope + ":spec:topology:" + agent);
        auto streamed = stream_peers(scope + ":stream:" + agent);
        // Must stop the test on failure, since the iterator arithmetic below needs at least two
        // entries. Four are expected: two declarations with two peers each.
        ASSERT_EQ(streamed.size(), 4u);
        // The later declaration's commands come last, in one block.
        EXPECT_EQ(stored, Peers(streamed.begin() + 2, streamed.end())) << "round " << round;
    }
}

// Entities live at `scope:type:id` and revision counters at `scope:halv_meta:<type>_revision`, so
// a request can name a counter as if it were an entity: type "halv_meta" with id
// "service_revision" is the counter of type "service". Each case plants such a clash and sends one
// request into it.
TEST_F(IntegrityTest, KeysOfAnotherKindAreRefusedOrLeftAlone) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> setup;  // "{s}" stands for the scope
        std::string route;
        json body;
        int status;
        std::string answer;             // a part of the answer, "{s}" for the scope
        std::vector<std::string> kept;  // keys that must be left as they were
        // Keys a refused request must not have created, such as the entity when its counter is
        // unusable, or the counter when the entity key is. This shows that no half of the write
        // went through.
        std::vector<std::string> absent;
    };
    // Register and unregister answer a clash with 409, whereas a heartbeat reports it as
    // "not_found" with status 200.
    const std::vector<Case> cases = {
        {"entity key is a revision counter",
         {{"SET", "{s}:halv_meta:service_revision", "7"}},
         "/register",
         {{"entity_type", "halv_meta"}, {"entity_id", "service_revision"}, {"kind", "k"}},
         409,
         R"(Key '{s}:halv_meta:service_revision' holds a value of another kind)",
         {"{s}:halv_meta:service_revision"},
         {"{s}:halv_meta:halv_meta_revision"}},
        {"revision counter is a hash",
         {{"HSET", "{s}:halv_meta:engine_revision", "f", "v"}},
         "/register",
         {{"entity_type", "engine"}, {"entity_id", "e1"}, {"kind", "k"}},
         409,
         "Key '{s}:halv_meta:engine_revision'",
         {"{s}:halv_meta:engine_revision"},
         {"{s}:engine:e1"}},
        {"revision counter is not a number",
         {{"SET", "{s}:halv_meta:engine_revision", "seven"}},
         "/register",
         {{"entity_type", "engine"}, {"entity_id", "e1"}, {"kind", "k"}},
         409,
         "Key '{s}:halv_meta:engine_revision'",
         {"{s}:halv_meta:engine_revision"},
         {"{s}:engine:e1"}},
        {"entity key is a list",
         {{"RPUSH", "{s}:engine:e2", "x"}},
         "/register",
         {{"entity_type", "engine"}, {"entity_id", "e2"}, {"kind", "k"}},
         409,
         "Key '{s}:engine:e2'",
         {"{s}:engine:e2"},
         {"{s}:halv_meta:engine_revision"}},
        {"unregister of a name counter",
         {{"SET", "{s}:s:agent_name_counter", "5"}},
         "/unregister",
         {{"entity_type", "s"}, {"entity_id", "agent_name_counter"}},
         409,
         "Key '{s}:s:agent_name_counter'",
         {"{s}:s:agent_name_counter"},
         {"{s}:halv_meta:s_revision"}},
        {"unregister with a hash as revision counter",
         {{"HSET", "{s}:engine:e3", "info", "{}"},
          {"HSET", "{s}:halv_meta:engine_revision", "f", "v"}},
         "/unregister",
         {{"entity_type", "engine"}, {"entity_id", "e3"}},
         409,
         "Key '{s}:halv_meta:engine_revision'",
         {"{s}:engine:e3", "{s}:halv_meta:engine_revision"},
         {}},
        {"heartbeat of a revision counter",
         {{"SET", "{s}:halv_meta:svc_revision", "3"}},
         "/heartbeat",
         {{"entity_type", "halv_meta"}, {"entity_id", "svc_revision"}},
         200,
         R"({"status":"not_found","message":"halv_meta svc_revision not found. Please register first."})",
         {"{s}:halv_meta:svc_revision"},
         {}},
        {"heartbeat of a stream",
         {{"XADD", "{s}:stream:a", "*", "type", "connect_peer"}},
         "/heartbeat",
         {{"entity_type", "stream"}, {"entity_id", "a"}},
         200,
         R"("status":"not_found")",
         {"{s}:stream:a"},
         {}},
    };
    for (const auto& c : cases) {
        auto scope = unique_scope();
        auto fill = [&scope](std::string text) {
            // Searches from the start after each replacement, so it ends only because the scope
            // itself does not contain "{s}".
            for (auto at = text.find("{s}"); at != std::string::npos; at = text.find("{s}")) {
                text.replace(at, 3, scope);
            }
            return text;
        };
        // Taken by value, as the placeholders are filled in place and the table is const.
        for (auto command : c.setup) {
            for (auto& arg : command) {
                arg = fill(arg);
            }
            redis().command(command);
        }
        // Must be taken after the setup commands and before the request. The setups give no key an
        // expiry, so the TTL part changes only if the request sets one.
        std::map<std::string, std::string> before;
        for (const auto& key : c.kept) {
            before[fill(key)] = snapshot(fill(key));
        }
        auto body = c.body;
        body["scope"] = scope;
        auto reply = post_json(port(), c.route, body.dump());
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_NE(reply.body.find(fill(c.answer)), std::string::npos)
            << c.name << ": " << reply.body;
        for (const auto& [key, value] : before) {
            EXPECT_EQ(snapshot(key), value) << c.name << ": " << key;
        }
        for (const auto& key : c.absent) {
            EXPECT_FALSE(redis().exists(fill(key))) << c.name << ": " << fill(key);
        }
    }
}

TEST_F(IntegrityTest, UnscopedQuerySkipsKeysThatAreNotAgents) {
    auto name = unique_scope();
    ASSERT_EQ(
        post_json(
            port(), "/start_peer_agent", json{{"alias", name}, {"address", "127.0.0.1"}}.dump())
            .status,
        200);
    // A topology declared under the scope "agent" lands under the unscoped agent prefix.
    ASSERT_EQ(post_json(port(),
                        "/v1/desired_topology/" + name,
                        json{{"target_peers", Peers{}}, {"scope", "agent"}}.dump())
                  .status,
              200);
    // Confirms the premise: without this key under the "agent:" prefix, the check that the query
    // leaves it out would prove nothing.
    ASSERT_TRUE(redis().exists("agent:spec:topology:" + name));
    // Asked of the other instance, so the agent has to be found through what the first one stored.
    auto reply = post_json(other_->port(), "/query", "{}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::set<std::string> names;
    for (const auto& agent : json::parse(reply.body)) {
        names.insert(agent.at("name").get<std::string>());
    }
    // Looks for single names and not for an exact set, because an unscoped query may also return
    // agents left by others.
    EXPECT_TRUE(names.contains(name));
    EXPECT_FALSE(names.contains("spec:topology:" + name));
    // These keys sit outside any unique scope, so they are removed by hand to keep them out of
    // later unscoped queries.
    redis().command({"DEL", "agent:" + name, "agent:spec:topology:" + name});
}

TEST_F(IntegrityTest, GeneratedNamesSkipKeysThatExist) {
    auto scope = unique_scope();
    // Fields in `extra` override the defaults; without an "alias" the service has to generate the
    // name.
    auto start = [&scope](const json& extra) {
        json body = {{"address", "127.0.0.1"}, {"scope", scope}};
        body.update(extra);
        return post_json(port(), "/start_peer_agent", body.dump());
    };
    ASSERT_EQ(start({{"alias", "agent-1"}, {"device", "mine"}}).status, 200);
    // A plain string, not an agent's hash: a name counts as taken whenever its key exists,
    // whatever the key holds.
    redis().command({"SET", scope + ":agent:agent-2", "planted"});
    auto before = snapshot(scope + ":agent:agent-1");

    auto reply = start(json::object());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("name"), "agent-3");
    EXPECT_EQ(snapshot(scope + ":agent:agent-1"), before);
    EXPECT_EQ(redis().get(scope + ":agent:agent-2"), "planted");
    // The counter moved past both occupied names, 1 and 2, and stopped at 3, the number it handed
    // out.
    EXPECT_EQ(redis().get(scope + ":agent_name_counter"), "3");

    // The unregister route cannot reset the counter either, so names are never handed out twice.
    auto unregister =
        post_json(port(),
                  "/unregister",
                  json{{"entity_type", scope}, {"entity_id", "agent_name_counter"}}.dump());
    // With the scope passed as the entity type and no scope field, `type:id` spells exactly the
    // counter's key.
    EXPECT_EQ(unregister.status, 409) << unregister.body;
    EXPECT_EQ(redis().get(scope + ":agent_name_counter"), "3");
    // The next name follows from the untouched counter: 3 becomes 4.
    EXPECT_EQ(json::parse(start(json::object()).body).at("name"), "agent-4");
}

}  // namespace
}  // namespace velkor::testing
