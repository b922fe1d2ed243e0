/*
 * Drives the service's POST /cleanup over HTTP and judges the outcome from the reply, the keys
 * left in Redis and, in some tests, the service log. A test seeds keys under a fresh scope,
 * straight into Redis or through /start_peer_agent, sends the cleanup, then checks what must be
 * gone, what must remain and whose inbox received a message. The helpers build both the seeded
 * topology specs and the expected inbox entries, so the tests share one idea of the JSON involved.
 * Agent names that are looked up in the log carry the scope too, because the log is not split by
 * test.
 */
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using json = nlohmann::json;

class CleanupTest : public ServiceTest {
protected:
    static HttpReply cleanup(const std::string& agent, const std::optional<std::string>& scope) {
        json body = {{"agent_name", agent}};
        if (scope) {
            body["scope"] = *scope;
        }
        return post_json(port(), "/cleanup", body.dump());
    }
    // Entries come head first. Redis answers LRANGE on a missing key with an empty list, so a peer
    // that was never notified shows up as a failed comparison.
    static std::vector<std::string> inbox(const std::string& key) {
        return redis::as_string_list(redis().command({"LRANGE", key, "0", "-1"})).value();
    }
    // nlohmann::json keeps object keys sorted, which puts peer before type. Inbox entries are
    // compared as text, so this order matters.
    static std::string message_for(const std::string& agent) {
        return json{{"peer", agent}, {"type", "cleanup"}}.dump();
    }
    static std::string spec(const std::vector<std::string>& targets) {
        return json{{"target_peers", targets}}.dump();
    }
};

TEST_F(CleanupTest, RemovesTheAgentsStateAndNotifiesEveryPeerOnce) {
    auto s = unique_scope();
    auto k = [&s](const std::string& key) { return s + ":" + key; };
    // Agent names carry the scope so that their log lines are this test's own.
    const std::string a = "a-" + s;
    const std::string b = "b-" + s;
    const std::string c = "c-" + s;
    const std::string d = "d-" + s;
    ASSERT_EQ(post_json(port(),
                        "/start_peer_agent",
                        json{{"alias", a}, {"address", "127.0.0.1"}, {"scope", s}}.dump())
                  .status,
              200);
    // These specs give four distinct peers: b, c and never-registered as targets of a, and d
    // because its own spec names a. c qualifies in both directions and must still get a single
    // message.
    redis().command({"SET", k("spec:topology:" + a), spec({b, c, "never-registered"})});
    redis().command({"SET", k("spec:topology:" + d), spec({a, "x"})});
    redis().command({"SET", k("spec:topology:" + c), spec({a})});  // c is named twice
    redis().command({"SET", k("spec:topology:e"), spec({b})});
    // Neither f, which does not parse, nor g, which names a but has a string under symmetric, may
    // count as a peer or make the cleanup fail.
    redis().command({"SET", k("spec:topology:f"), "{not json"});
    redis().command(
        {"SET", k("spec:topology:g"), json{{"target_peers", {a}}, {"symmetric", "yes"}}.dump()});
    redis().command({"RPUSH", k("inbox:" + a), "old"});
    redis().command({"RPUSH", k("inbox:" + b), "earlier"});
    // The key with "b" right after the agent's name shares a prefix with the keys of a, and
    // survives only if the colon after the name is part of the match. The exchange keys have a on
    // the left, on the right and not at all.
    for (const auto& key : {"mr:" + a + ":r1",
                            "mr:" + a + ":r2",
                            "mr:" + a + "b:r1",
                            "exchange:" + a + ":" + b,
                            "exchange:" + b + ":" + a,
                            "exchange:" + b + ":" + c}) {
        redis().command({"SET", k(key), "1"});
    }
    redis().command({"XADD", k("stream:" + a), "*", "cmd", "connect"});
    // The same names without the scope belong to someone else.
    redis().command({"HSET", "agent:" + a, "addr", "x"});
    redis().command({"SET", "mr:" + a + ":r1", "1"});
    redis().command({"SET", "spec:topology:" + a, spec({b})});

    auto reply = cleanup(a, s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok","message":"Cleaned up agent: )" + a + R"("})");

    for (const auto& gone : {"agent:" + a,
                             "spec:topology:" + a,
                             "inbox:" + a,
                             "mr:" + a + ":r1",
                             "mr:" + a + ":r2",
                             "exchange:" + a + ":" + b,
                             "exchange:" + b + ":" + a}) {
        EXPECT_FALSE(redis().exists(k(gone))) << gone;
    }
    // The explicit std::string gives the braced list a single element type; a bare literal beside
    // the concatenated strings would not compile.
    for (const auto& kept : {"mr:" + a + "b:r1",
                             "exchange:" + b + ":" + c,
                             "stream:" + a,
                             std::string("spec:topology:e")}) {
        EXPECT_TRUE(redis().exists(k(kept))) << kept;
    }
    // A peer's spec is only read: d still lists a afterwards.
    EXPECT_EQ(redis().get(k("spec:topology:" + d)), spec({a, "x"}));

    const auto msg = message_for(a);
    EXPECT_EQ(msg, R"({"peer":")" + a + R"(","type":"cleanup"})");
    // The new message sits at the head, and what b had not yet consumed stays behind it.
    EXPECT_EQ(inbox(k("inbox:" + b)), (std::vector<std::string>{msg, "earlier"}));
    EXPECT_EQ(inbox(k("inbox:" + c)), (std::vector<std::string>{msg}));
    EXPECT_EQ(inbox(k("inbox:" + d)), (std::vector<std::string>{msg}));
    // A target is notified even though no agent of that name was registered.
    EXPECT_EQ(inbox(k("inbox:never-registered")), (std::vector<std::string>{msg}));
    // e targets only b, and x is merely another target of d, so neither has a link to a.
    for (const auto& quiet : {"inbox:e", "inbox:f", "inbox:g", "inbox:x"}) {
        EXPECT_FALSE(redis().exists(k(quiet))) << quiet;
    }
    EXPECT_TRUE(redis().exists("agent:" + a));
    EXPECT_TRUE(redis().exists("mr:" + a + ":r1"));
    EXPECT_TRUE(redis().exists("spec:topology:" + a));
    // The unscoped spec also names b, so an inbox here would mean that the scope prefix was lost
    // somewhere.
    EXPECT_FALSE(redis().exists("inbox:" + b));

    // One line per notified peer, then the completion, after the handler's own line.
    auto lines = service().log_lines("velkor::redis_repo: Notified peer ");
    // Filtering on the ending, which holds this test's agent name, leaves out notifications logged
    // for other cleanups. The 4 expected are b, c, never-registered and d.
    std::size_t notified = 0;
    for (const auto& line : lines) {
        notified += line.ends_with(" to clean up connection with " + a);
    }
    EXPECT_EQ(notified, 4u);
    auto cleaning = service().log_lines("velkor::handlers::peer: Cleaning up agent: " + a);
    // ASSERT rather than EXPECT, since the next line indexes the first element.
    ASSERT_EQ(cleaning.size(), 1u);
    EXPECT_NE(cleaning[0].find(" INFO "), std::string::npos);
    auto completed = service().log_lines("velkor::redis_repo: Cleanup completed for agent: " + a);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_NE(completed[0].find(" INFO http_request{method=POST uri=/cleanup}: "),
              std::string::npos);

    redis().command({"DEL", "agent:" + a, "mr:" + a + ":r1", "spec:topology:" + a});
}

TEST_F(CleanupTest, NamesNeverActAsPatterns) {
    // Every name here would reach the keys of "a" or "b" if it went into KEYS unescaped.
    const std::vector<std::string> names = {"*", "?", "[ab]", "a\\", "\\a", "", "a:b", "*:*"};
    for (const auto& name : names) {
        // A fresh scope for each name keeps one round's leftover victims out of the next.
        auto s = unique_scope();
        auto k = [&s](const std::string& key) { return s + ":" + key; };
        const std::vector<std::string> victims = {"agent:a",
                                                  "mr:a:r1",
                                                  "mr:b:r1",
                                                  "mr:a:b",
                                                  "exchange:a:b",
                                                  "exchange:b:a",
                                                  "inbox:a",
                                                  "spec:topology:a"};
        for (const auto& v : victims) {
            // Plain strings are enough because only existence is checked. The spec value 1 is
            // valid JSON but has no target_peers, so it makes nobody a peer.
            redis().command({"SET", k(v), "1"});
        }
        const std::vector<std::string> own = {"agent:" + name,
                                              "mr:" + name + ":r1",
                                              "exchange:" + name + ":z",
                                              "exchange:z:" + name,
                                              "inbox:" + name};
        for (const auto& o : own) {
            redis().command({"SET", k(o), "1"});
        }
        auto reply = cleanup(name, s);
        EXPECT_EQ(reply.status, 200) << name;
        for (const auto& v : victims) {
            EXPECT_TRUE(redis().exists(k(v))) << "cleanup of '" << name << "' deleted " << v;
        }
        for (const auto& o : own) {
            EXPECT_FALSE(redis().exists(k(o))) << "cleanup of '" << name << "' kept " << o;
        }
    }
}

TEST_F(CleanupTest, ScopesNeverActAsPatterns) {
    auto base = unique_scope();
    // Keys of agent "n" in scopes that an unescaped pattern of the scopes below would reach.
    const std::vector<std::string> bystanders = {base, base + "x", base + "\\x"};
    // Read as globs, base* reaches all three bystanders, while base? and base[x] reach base + "x".
    // A trailing backslash escapes the colon after it, so that pattern reaches plain base.
    const std::vector<std::string> scopes = {base + "*", base + "?", base + "[x]", base + "\\"};
    auto plant = [](const std::string& scope) {
        for (const auto& key : {"mr:n:r1", "exchange:n:z", "exchange:z:n"}) {
            redis().command({"SET", scope + ":" + key, "1"});
        }
        // p targets n, so a cleanup of n that finds this spec leaves a message for p, exposing a
        // stray topology lookup as well as a stray deletion.
        redis().command({"SET", scope + ":spec:topology:p", json{{"target_peers", {"n"}}}.dump()});
    };
    for (const auto& scope : bystanders) {
        plant(scope);
    }
    for (const auto& scope : scopes) {
        auto reply = cleanup("n", scope);
        EXPECT_EQ(reply.status, 200) << scope;
        // Nothing was planted in this scope, so a message for p could only stem from a spec found
        // in another one.
        EXPECT_FALSE(redis().exists(scope + ":inbox:p")) << scope;
    }
    for (const auto& scope : bystanders) {
        for (const auto& key : {"mr:n:r1", "exchange:n:z", "exchange:z:n"}) {
            EXPECT_TRUE(redis().exists(scope + ":" + key)) << scope << " lost " << key;
        }
        EXPECT_FALSE(redis().exists(scope + ":inbox:p")) << scope;
    }
    // Within its own scope the same cleanup does reach them.
    plant(base + "*");
    // This counterpart shows that the keys above survived because of their scope, not because
    // cleanup ignores such keys. Planting has to wait until after the loop, which expects no inbox
    // for p under base*.
    EXPECT_EQ(cleanup("n", base + "*").status, 200);
    EXPECT_FALSE(redis().exists(base + "*:mr:n:r1"));
    EXPECT_FALSE(redis().exists(base + "*:exchange:z:n"));
    EXPECT_EQ(inbox(base + "*:inbox:p"), (std::vector<std::string>{message_for("n")}));
}

TEST_F(CleanupTest, AFailedDeletionOfTheRegistrationEndsItBeforeAnyOtherStep) {
    auto s = unique_scope();
    redis().command({"HSET", s + ":agent:a", "addr", "x"});
    redis().command({"SET", s + ":spec:topology:a", spec({"b"})});
    redis().command({"SET", s + ":mr:a:r1", "1"});
    redis().command({"SET", s + ":exchange:a:b", "1"});
    redis().command({"RPUSH", s + ":inbox:a", "old"});
    {
        // The seeding above comes first because it consists of writes as well. The inner block
        // limits the refusal to this one request.
        WritesRefused refused(redis());
        auto reply = cleanup("a", s);
        EXPECT_EQ(reply.status, 500);
        // NOREPLICAS is the error Redis gives for a refused write; finding it in the body shows
        // that the cause is passed on to the caller.
        EXPECT_NE(reply.body.find("NOREPLICAS"), std::string::npos) << reply.body;
    }
    for (const auto& key : {"agent:a", "spec:topology:a", "mr:a:r1", "exchange:a:b", "inbox:a"}) {
        EXPECT_TRUE(redis().exists(s + ":" + key)) << key;
    }
    EXPECT_FALSE(redis().exists(s + ":inbox:b"));
}

TEST_F(CleanupTest, ARefusedNotificationIsWarnedAboutNotReportedAsSent) {
    auto s = unique_scope();
    const std::string a = "a-" + s;
    const std::string b = "b-" + s;
    const std::string c = "c-" + s;
    redis().command({"HSET", s + ":agent:" + a, "addr", "x"});
    redis().command({"SET", s + ":spec:topology:" + a, spec({b, c})});
    redis().command({"SET", s + ":inbox:" + b, "not a list"});  // LPUSH answers WRONGTYPE

    // A failed notification does not fail the request, and c still gets its message although b
    // could not.
    EXPECT_EQ(cleanup(a, s).status, 200);
    EXPECT_EQ(redis().get(s + ":inbox:" + b), "not a list");
    EXPECT_EQ(inbox(s + ":inbox:" + c), (std::vector<std::string>{message_for(a)}));

    // The completion line comes after every notification line.
    for (int i = 0; i < 100 && service().log_lines("Cleanup completed for agent: " + a).empty();
         ++i) {
        // Waits at most 100 rounds of 20 ms, about 2 seconds, for the log to catch up with the
        // reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The trailing space ends the name, so a longer name that starts with b cannot match.
    EXPECT_TRUE(service().log_lines("Notified peer " + b + " ").empty());
    EXPECT_EQ(
        service().log_lines("Notified peer " + c + " to clean up connection with " + a).size(), 1u);
    auto warned = service().log_lines(
        " WARN http_request{method=POST uri=/cleanup}: "
        "velkor::redis_repo: Failed to notify peer " +
        b + " to clean up connection with " + a + ": WRONGTYPE");
    EXPECT_EQ(warned.size(), 1u) << service().log();
}

TEST_F(CleanupTest, UnknownAgentIsCleanedUpAndBadBodiesAreRefused) {
    auto s = unique_scope();
    auto reply = cleanup("ghost", s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok","message":"Cleaned up agent: ghost"})");
    // Cleaning up an unknown agent must not create anything in its scope either.
    EXPECT_TRUE(redis().keys(s + ":*").empty());

    redis().command({"HSET", s + ":agent:a", "addr", "x"});
    // Written as raw text because a json object cannot hold agent_name twice. The cases are a
    // missing name, a duplicate one, a null one and a scope that is not a string.
    const std::string bodies[] = {
        R"({"scope":")" + s + R"("})",
        R"({"agent_name":"a","agent_name":"a","scope":")" + s + R"("})",
        R"({"agent_name":null,"scope":")" + s + R"("})",
        R"({"agent_name":"a","scope":1})",
    };
    for (const auto& body : bodies) {
        auto refused = post_json(port(), "/cleanup", body);
        EXPECT_EQ(refused.status, 422) << body;
    }
    // Two of the refused bodies name the registered agent a, so its survival shows that they were
    // rejected before anything was deleted.
    EXPECT_TRUE(redis().exists(s + ":agent:a"));
}

}  // namespace
}  // namespace velkor::testing
