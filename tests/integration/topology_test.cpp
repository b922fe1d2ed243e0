/*
 * Posts desired topologies to the service over HTTP and then checks what each request left behind:
 * the specs stored in Redis, the connect_peer entries appended to streams, and the log lines. The
 * tests build their keys or agent names from unique_scope(), which keeps their data apart in the
 * Redis they work on. Most look at the end state; the one about ordering attaches a MONITOR
 * connection before it posts and compares the commands Redis ran. Two stream readers build on each
 * other: one unpacks the raw entries, the other checks their layout and keeps the peer names.
 */
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <ctime>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;

/// A MONITOR connection: the commands Redis runs, as argument lists, in the order it ran them.
class Monitor {
public:
    // Redis reports only what runs after MONITOR was accepted, so a Monitor has to be built before
    // the request it is meant to observe.
    explicit Monitor(int port) : ctx_(redisConnect("127.0.0.1", port)) {
        if (ctx_ == nullptr || ctx_->err != 0) {
            throw std::runtime_error("cannot connect to redis");
        }
        // The acknowledgement is read and freed here; otherwise commands() would take it for the
        // first command.
        auto* reply = static_cast<redisReply*>(redisCommand(ctx_, "MONITOR"));
        if (reply == nullptr) {
            throw std::runtime_error("MONITOR failed");
        }
        freeReplyObject(reply);
    }
    ~Monitor() { redisFree(ctx_); }
    // The object owns a raw connection, and a copy would free it a second time.
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    /// The next `count` commands whose first key starts with `prefix`, or fewer on time-out.
    std::vector<std::vector<std::string>> commands(const std::string& prefix, std::size_t count) {
        std::vector<std::vector<std::string>> out;
        // The limit of 2 seconds applies to each read, not to the whole call, so unrelated traffic
        // can prolong it.
        timeval tv{2, 0};
        redisSetTimeout(ctx_, tv);
        while (out.size() < count) {
            void* raw = nullptr;
            // A time-out counts as an error in hiredis and leaves the context unusable, so a call
            // that came back short should be the last one on this Monitor.
            if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
                break;
            }
            auto args = parse_line(static_cast<redisReply*>(raw)->str);
            freeReplyObject(raw);
            // The second argument is taken as the key. An EVAL line has the script text there and
            // is passed over, while the commands run inside the script are reported on lines of
            // their own and match.
            if (args.size() > 1 && args[1].starts_with(prefix)) {
                out.push_back(std::move(args));
            }
        }
        return out;
    }

private:
    // `1700000000.1 [0 127.0.0.1:5] "SET" "k" "v"`: the quoted arguments, escapes undone for
    // quotes and backslashes (enough for the keys and names used here).
    static std::vector<std::string> parse_line(std::string_view line) {
        // The sample line above gives SET, k and v. A line without "] " leaves pos at npos, the
        // next search finds nothing, and the result is empty, which commands() skips.
        std::vector<std::string> args;
        auto pos = line.find("] ");
        for (pos = line.find('"', pos); pos != std::string_view::npos;
             pos = line.find('"', pos + 1)) {
            std::string arg;
            // Stops on the closing quote, so the outer loop's search from pos + 1 begins with the
            // next argument's opening quote.
            for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
                // A backslash is dropped and the character after it taken literally, so a\"b
                // becomes a"b and the escaped quote does not end the argument.
                if (line[pos] == '\\' && pos + 1 < line.size()) {
                    ++pos;
                }
                arg.push_back(line[pos]);
            }
            args.push_back(std::move(arg));
        }
        return args;
    }

    redisContext* ctx_;
};

class TopologyTest : public ServiceTest {
protected:
    // The agent goes into the path exactly as given, without percent-encoding, which lets a test
    // send escapes of its own.
    static HttpReply set_topology(const std::string& agent, const std::string& body) {
        return post_json(port(), "/v1/desired_topology/" + agent, body);
    }

    /// The field lists of a stream's entries, oldest first.
    static std::vector<std::vector<std::string>> entries(const std::string& key) {
        // XRANGE answers with one [id, [field, value, ...]] pair per entry, hence at(1) for the
        // fields. A missing stream gives an empty list. An error reply makes std::get throw, which
        // fails the test.
        std::vector<std::vector<std::string>> out;
        auto reply = redis().command({"XRANGE", key, "-", "+"});
        for (const auto& entry : std::get<redis::RespArray>(reply.value)) {
            const auto& parts = std::get<redis::RespArray>(entry.value);
            std::vector<std::string> fields;
            for (const auto& f : std::get<redis::RespArray>(parts.at(1).value)) {
                fields.push_back(std::get<redis::BulkString>(f.value).bytes);
            }
            out.push_back(std::move(fields));
        }
        return out;
    }

    /// The peers named by a stream's entries, after checking each entry's layout.
    static std::vector<std::string> peers(const std::string& key) {
        std::vector<std::string> out;
        for (const auto& f : entries(key)) {
            // ASSERT_EQ cannot be used in a function that returns a value, so a wrong size is
            // recorded here and the if keeps the indexing in range. Such an entry is left out of
            // the result.
            EXPECT_EQ(f.size(), 6u);
            if (f.size() == 6) {
                EXPECT_EQ(f[0], "type");
                EXPECT_EQ(f[1], "connect_peer");
                EXPECT_EQ(f[2], "peer");
                EXPECT_EQ(f[4], "timestamp");
                out.push_back(f[3]);
            }
        }
        return out;
    }

    // fields must not be empty, because a comma follows it. With "target_peers":[] and scope s the
    // body is {"target_peers":[],"scope":"s"}.
    static std::string scope_body(const std::string& fields, const std::string& scope) {
        return "{" + fields + R"(,"scope":")" + scope + R"("})";
    }
};

using Peers = std::vector<std::string>;

TEST_F(TopologyTest, StoresTheSpecAndAppendsOneCommandPerTarget) {
    auto scope = unique_scope();
    auto agent = scope + "-a";
    auto reply =
        set_topology(agent, scope_body(R"("target_peers":["b","c"],"min_bw":"100G")", scope));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    // The stored spec is not a copy of the body: symmetric was not sent and is written out as
    // false.
    EXPECT_EQ(redis().get(scope + ":spec:topology:" + agent),
              R"({"target_peers":["b","c"],"min_bw":"100G","symmetric":false,"scope":")" + scope +
                  R"("})");
    // Redis answers -1 for a key without an expiry and -2 for a missing key, so this also shows
    // that the key exists.
    EXPECT_EQ(redis().ttl(scope + ":spec:topology:" + agent), -1);

    auto stream = entries(scope + ":stream:" + agent);
    // This has to be an assertion, since the first entry is indexed below.
    ASSERT_EQ(stream.size(), 2u);
    EXPECT_EQ(peers(scope + ":stream:" + agent), (Peers{"b", "c"}));
    // The timestamp is now, in seconds, as a plain decimal.
    const std::string& ts = stream[0][5];
    EXPECT_EQ(ts.find_first_not_of("0123456789."), std::string::npos) << ts;
    EXPECT_NEAR(std::strtod(ts.c_str(), nullptr), static_cast<double>(std::time(nullptr)), 5.0);

    // Without `symmetric` the targets are left alone.
    EXPECT_FALSE(redis().exists(scope + ":spec:topology:b"));
    EXPECT_FALSE(redis().exists(scope + ":stream:b"));
    EXPECT_EQ(
        service().log_lines("Saved desired topology for agent " + agent + ": 2 peer(s)").size(),
        1u);
    EXPECT_TRUE(service().log_lines("Symmetric: merged " + agent).empty());

    // Only the targets given: the rest is stored as null and false.
    auto unscoped = scope + "-plain";
    // With no scope the keys have no prefix, so the agent's name alone keeps them apart from those
    // of other tests.
    set_topology(unscoped, R"({"target_peers":[]})");
    EXPECT_EQ(redis().get("spec:topology:" + unscoped),
              R"({"target_peers":[],"min_bw":null,"symmetric":false,"scope":null})");
    // Redis creates a stream on its first XADD, so with no targets there is no key at all.
    EXPECT_FALSE(redis().exists("stream:" + unscoped));
    EXPECT_EQ(
        service().log_lines("Saved desired topology for agent " + unscoped + ": 0 peer(s)").size(),
        1u);
}

TEST_F(TopologyTest, SymmetricRequestSendsItsCommandsInOrder) {
    auto scope = unique_scope();
    // Attached before the post so that no command is missed. Eleven are expected: three for the
    // agent (one SET and two XADDs) and four for each of the two targets.
    Monitor monitor(redis_server().port());
    set_topology("a", scope_body(R"("target_peers":["b","c"],"symmetric":true)", scope));
    // The commands the scripts run show up as well: the agent's own topology and commands are
    // one script, each target's write a compare-and-set after a plain read.
    auto seen = monitor.commands(scope + ":", 11);
    std::vector<std::string> summary;
    for (const auto& args : seen) {
        // Cuts off the scope and its colon, so that the summary can be compared with fixed text
        // such as "SET spec:topology:a".
        auto line = args[0] + " " + args[1].substr(scope.size() + 1);
        if (args[0] == "XADD") {
            EXPECT_EQ((Peers(args.begin() + 2, args.begin() + 9)),
                      (Peers{"MAXLEN", "~", "1000", "*", "type", "connect_peer", "peer"}));
            ASSERT_EQ(args.size(), 12u);
            EXPECT_EQ(args[10], "timestamp");
            // An XADD line has 12 arguments: the command, the key, the seven fixed ones compared
            // above, the peer's name at index 9, then the timestamp's field name and value. Only
            // the name varies predictably, so it joins the summary.
            line += " " + args[9];
        }
        summary.push_back(line);
    }
    EXPECT_EQ(summary,
              (Peers{"SET spec:topology:a",
                     "XADD stream:a b",
                     "XADD stream:a c",
                     "GET spec:topology:b",
                     "TYPE spec:topology:b",
                     "SET spec:topology:b",
                     "XADD stream:b a",
                     "GET spec:topology:c",
                     "TYPE spec:topology:c",
                     "SET spec:topology:c",
                     "XADD stream:c a"}));
}

TEST_F(TopologyTest, SymmetricMergeAddsTheAgentToEveryTarget) {
    auto scope = unique_scope();
    auto key = [&](const std::string& name) { return scope + ":spec:topology:" + name; };
    // c already lists the agent (and more); d, e and f hold things that are not specs.
    redis().command(
        {"SET",
         key("c"),
         R"({"target_peers":["x","a","x"],"min_bw":"1G","symmetric":true,"scope":"s"})"});
    redis().command({"SET", key("d"), "not json"});
    redis().command({"SET", key("e"), R"({"min_bw":"1G"})"});
    // f is a hash, so a plain GET on it is answered with WRONGTYPE instead of a value.
    redis().command({"HSET", key("f"), "target_peers", "x"});
    // g and h are well-formed JSON but no valid specs: one repeats a field, the other has null
    // where a boolean belongs. Both are replaced as a whole, so the x they listed is gone
    // afterwards.
    redis().command({"SET", key("g"), R"({"target_peers":["x"],"target_peers":["y"]})"});
    redis().command({"SET", key("h"), R"({"target_peers":["x"],"symmetric":null})"});

    auto reply = set_topology(
        "a", scope_body(R"("target_peers":["b","c","d","e","f","g","h"],"symmetric":true)", scope));
    EXPECT_EQ(reply.status, 200);
    // A merge keeps only the list of peers. c had 1G, true and scope s, and ends up with null,
    // false and the scope of this request.
    const std::string tail = R"(],"min_bw":null,"symmetric":false,"scope":")" + scope + R"("})";
    EXPECT_EQ(redis().get(key("b")), R"({"target_peers":["a")" + tail);
    // The list keeps its order and its repeated x, and a is not added again because it is already
    // there.
    EXPECT_EQ(redis().get(key("c")), R"({"target_peers":["x","a","x")" + tail);
    for (const auto* name : {"d", "e", "f", "g", "h"}) {
        EXPECT_EQ(redis().get(key(name)), R"({"target_peers":["a")" + tail) << name;
    }
    for (const auto* name : {"b", "c", "d", "e", "f", "g", "h"}) {
        // Each target gets its command even when, as with c, its spec already named the agent.
        EXPECT_EQ(peers(scope + ":stream:" + name), (Peers{"a"})) << name;
    }
    EXPECT_EQ(peers(scope + ":stream:a"), (Peers{"b", "c", "d", "e", "f", "g", "h"}));
    // Other tests use the agent name a as well, so the check is that the line is present, not how
    // often.
    EXPECT_FALSE(service().log_lines("Symmetric: merged a into 7 target peer(s) spec").empty());
}

TEST_F(TopologyTest, SelfAndRepeatedTargetsAreProcessedLikeAnyOther) {
    auto scope = unique_scope();
    auto agent = scope + "-self";
    // The spec is first saved with 5G and symmetric true. The agent is then its own first target,
    // and that merge resets both fields.
    auto reply = set_topology(
        agent,
        scope_body(R"("target_peers":[")" + agent + R"(","b","b"],"min_bw":"5G","symmetric":true)",
                   scope));
    EXPECT_EQ(reply.status, 200);
    // The merge read back the agent's own spec, found the agent in it and rewrote it plainly.
    EXPECT_EQ(redis().get(scope + ":spec:topology:" + agent),
              R"({"target_peers":[")" + agent +
                  R"(","b","b"],"min_bw":null,"symmetric":false,)"
                  R"("scope":")" +
                  scope + R"("})");
    // The first three entries are the agent's own commands in the order of its targets; the last
    // comes from the merge into itself.
    EXPECT_EQ(peers(scope + ":stream:" + agent), (Peers{agent, "b", "b", agent}));
    EXPECT_EQ(redis().get(scope + ":spec:topology:b"),
              R"({"target_peers":[")" + agent + R"("],"min_bw":null,"symmetric":false,"scope":")" +
                  scope + R"("})");
    // b is listed twice and so merged twice. The second merge finds the agent already in the spec
    // and leaves a single mention, but a command is appended each time.
    EXPECT_EQ(peers(scope + ":stream:b"), (Peers{agent, agent}));
    // The count is of list entries, not of distinct peers: the agent, b and b make 3.
    EXPECT_EQ(
        service().log_lines("Symmetric: merged " + agent + " into 3 target peer(s) spec").size(),
        1u);
    EXPECT_EQ(
        service().log_lines("Saved desired topology for agent " + agent + ": 3 peer(s)").size(),
        1u);

    // An empty symmetric list: both lines, with 0, and nothing else written.
    auto lonely = scope + "-lonely";
    set_topology(lonely, scope_body(R"("target_peers":[],"symmetric":true)", scope));
    EXPECT_EQ(
        service().log_lines("Symmetric: merged " + lonely + " into 0 target peer(s) spec").size(),
        1u);
    EXPECT_EQ(
        service().log_lines("Saved desired topology for agent " + lonely + ": 0 peer(s)").size(),
        1u);
    EXPECT_FALSE(redis().exists(scope + ":stream:" + lonely));
}

TEST_F(TopologyTest, FailedAppendIsLoggedAndTheRequestGoesOn) {
    auto scope = unique_scope();
    auto stream_key = scope + ":stream:a";
    // A plain string under the stream's key makes the XADD fail with WRONGTYPE, while the spec's
    // key is unaffected.
    redis().command({"SET", stream_key, "not a stream"});
    auto reply = set_topology("a", scope_body(R"("target_peers":["b"],"symmetric":true)", scope));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    auto warned = service().log_lines("Failed to push connect_peer to stream " + stream_key + ": ");
    // One target means one append to the agent's stream, hence one warning. The assertion guards
    // the indexing that follows.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(" WARN "), std::string::npos);
    EXPECT_NE(warned[0].find("velkor::redis_repo"), std::string::npos);
    EXPECT_NE(warned[0].find("WRONGTYPE"), std::string::npos);
    // The failed append must not replace the value that was in its way.
    EXPECT_EQ(redis().get(stream_key), "not a stream");
    // The merge still ran.
    EXPECT_EQ(peers(scope + ":stream:b"), (Peers{"a"}));
}

TEST_F(TopologyTest, LongStreamIsTrimmedByTheNextAppend) {
    auto scope = unique_scope();
    auto stream_key = scope + ":stream:a";
    // Fills the stream in a single round trip and without MAXLEN, so all 3000 entries remain until
    // the service appends its own.
    redis().command({"EVAL",
                     "for i = 1, 3000 do redis.call('XADD', KEYS[1], '*', 'n', i) end",
                     "1",
                     stream_key});
    set_topology("a", scope_body(R"("target_peers":["b"])", scope));
    auto len = std::get<std::int64_t>(redis().command({"XLEN", stream_key}).value);
    // Approximate trimming drops whole nodes only, so a little more than 1000 may stay.
    EXPECT_GE(len, 1000);
    EXPECT_LE(len, 1100);
    // XREVRANGE from + to - with COUNT 1 returns just the newest entry, which must be the
    // service's own and not one of the fillers.
    auto last = std::get<redis::RespArray>(
        redis().command({"XREVRANGE", stream_key, "+", "-", "COUNT", "1"}).value);
    ASSERT_EQ(last.size(), 1u);
    // The entry is an [id, fields] pair again; index 3 of the fields is the value after type,
    // connect_peer and peer.
    auto fields = std::get<redis::RespArray>(std::get<redis::RespArray>(last[0].value).at(1).value);
    EXPECT_EQ(std::get<redis::BulkString>(fields.at(3).value).bytes, "b");
}

TEST_F(TopologyTest, BadPathsAndBodiesAreRefusedBeforeRedisIsTouched) {
    auto scope = unique_scope();
    const std::string de = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string agent;
        std::string body;
        int status;
        std::string text;
    };
    // A path that does not decode to UTF-8 gives 400: FF is never valid there, and C3 lacks its
    // second byte. JSON that does not parse also gives 400, while JSON of the wrong shape gives
    // 422.
    const Case cases[] = {
        {"%FF", R"({"target_peers":[]})", 400, "Invalid URL: "},
        {"a%C3", R"({"target_peers":[]})", 400, "Invalid URL: "},
        {"a",
         R"({"target_peers":[],"symmetric":null})",
         422,
         de + "symmetric: invalid type: null, expected a boolean"},
        {"a",
         R"({"target_peers":[],"min_bw":5})",
         422,
         de + "min_bw: invalid type: integer `5`, expected a string"},
        {"a",
         R"({"target_peers":null})",
         422,
         de + "target_peers: invalid type: null, expected a sequence"},
        {"a", R"({"min_bw":"1G"})", 422, de + "missing field `target_peers`"},
        {"a",
         R"({"target_peers":[],"target_peers":["b"]})",
         422,
         de + "duplicate field `target_peers`"},
        {"a", R"({"target_peers":["b"])", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        auto body = c.body;
        // Adds the scope as the last field, so that a write made by mistake would land under the
        // prefix checked after the loop. The last body lacks its closing brace and is sent
        // unchanged, since its syntax error is the point.
        if (body.front() == '{' && body.back() == '}') {
            body = body.substr(0, body.size() - 1) + R"(,"scope":")" + scope + R"("})";
        }
        auto reply = set_topology(c.agent, body);
        EXPECT_EQ(reply.status, c.status) << c.agent << " " << c.body;
        EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.body;
        // Only the start is compared, as the error text may go on with details of its own.
        EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text) << c.agent << " " << c.body;
    }
    EXPECT_TRUE(redis().keys(scope + ":*").empty());

    // A segment that decodes to UTF-8 is the agent's name, used as it is.
    auto ok = set_topology("x%3Ay%20z%C3%A9", scope_body(R"("target_peers":[])", scope));
    EXPECT_EQ(ok.status, 200);
    // %3A, %20 and %C3%A9 become a colon, a space and the two bytes of é. The colon is not escaped
    // in the key, although it is also the separator there.
    EXPECT_TRUE(redis().exists(scope + ":spec:topology:x:y z\xC3\xA9"));
}

}  // namespace
}  // namespace velkor::testing
