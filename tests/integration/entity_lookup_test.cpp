/*
 * Sends register, lookup and listing requests to a running service over HTTP and compares the
 * answers with what was put into Redis. Entities get there in two ways: through `/register`, and
 * as keys written straight into Redis, which is how malformed documents and keys of other families
 * come about. Tests take a scope from `unique_scope()` and build their keys on it, so that
 * entities left by one test do not turn up in the scoped answers of another. The last test cuts
 * the service's Redis connections while a listing is running.
 */
#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fixture.hpp"

namespace velkor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class EntityLookupTest : public ServiceTest {
protected:
    // The arguments are pasted into the JSON unescaped, so a quote or backslash in them would
    // break the body. A failed ASSERT leaves just this helper; the calling test carries on.
    static void register_entity(const std::string& scope,
                                const std::string& type,
                                const std::string& id,
                                const std::string& kind) {
        auto reply = post_json(port(),
                               "/register",
                               R"({"entity_type":")" + type + R"(","entity_id":")" + id +
                                   R"(","kind":")" + kind + R"(","scope":")" + scope + R"("})");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // `members` is JSON text without braces and must not be empty, because a comma follows it:
    // `"entity_id":"raw"` with scope `s` becomes `{"entity_id":"raw","scope":"s"}`.
    static HttpReply lookup(const std::string& scope, const std::string& members) {
        return post_json(
            port(), "/get_entity_info", "{" + members + R"(,"scope":")" + scope + R"("})");
    }
};

/// The `id` members of a listing's documents, sorted (the listing itself has no order).
std::vector<std::string> listed_ids(const HttpReply& reply) {
    // A body that is not JSON makes `parse` throw, which fails the calling test.
    auto body = json::parse(reply.body);
    EXPECT_EQ(body["status"], "ok") << reply.body;
    std::vector<std::string> ids;
    for (const auto& doc : body["entities"]) {
        // A document without a string `id` is kept as "?", so an unexpected entry upsets the
        // comparison instead of dropping out unnoticed.
        auto id = doc.is_object() ? doc.find("id") : doc.end();
        ids.push_back(id != doc.end() && id->is_string() ? id->get<std::string>() : "?");
    }
    // Expected lists have to be in this same byte order, and `binary_search` further down depends
    // on it.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A stored `null` also answers with `"entity_info":null`; `status` is what tells the two apart.
const std::string kNotFound = R"({"status":"not_found","entity_info":null})";

TEST_F(EntityLookupTest, LookupAnswersNotFoundForEveryKindOfMissingDocument) {
    auto scope = unique_scope();
    EXPECT_EQ(lookup(scope, R"("entity_id":"never")").body, kNotFound);

    // No type means "service"; whatever is stored comes back re-encoded.
    redis().command({"HSET", scope + ":service:raw", "info", R"({"b":1, "a":[1.0,2.50]})"});
    auto raw = lookup(scope, R"("entity_id":"raw")");
    EXPECT_EQ(raw.status, 200);
    // Re-encoding sorts the members, drops the blank and shortens 2.50 to 2.5, while 1.0 stays a
    // floating-point number.
    EXPECT_EQ(raw.body, R"({"status":"ok","entity_info":{"a":[1.0,2.5],"b":1}})");
    // The expected text holds no scope, so another lookup of `raw` under type `service` on the
    // same service would upset this count.
    EXPECT_EQ(service()
                  .log_lines("velkor::handlers::entity: Querying entity info for: type=service, "
                             "id=raw")
                  .size(),
              1u);
    // Any JSON value is a document, null included.
    redis().command({"HSET", scope + ":engine:num", "info", "42"});
    EXPECT_EQ(lookup(scope, R"("entity_type":"engine","entity_id":"num")").body,
              R"({"status":"ok","entity_info":42})");
    redis().command({"HSET", scope + ":engine:null", "info", "null"});
    EXPECT_EQ(lookup(scope, R"("entity_type":"engine","entity_id":"null")").body,
              R"({"status":"ok","entity_info":null})");

    // Expired, removed, without `info`, not JSON, not UTF-8.
    register_entity(scope, "engine", "expired", "k");
    // Replaces the expiry set by the registration with one millisecond; the sleep before the
    // lookups lets it run out.
    redis().command({"PEXPIRE", scope + ":engine:expired", "1"});
    register_entity(scope, "engine", "removed", "k");
    EXPECT_EQ(
        post_json(port(),
                  "/unregister",
                  R"({"entity_type":"engine","entity_id":"removed","scope":")" + scope + R"("})")
            .status,
        200);
    redis().command({"HSET", scope + ":engine:noinfo", "kind", "k"});
    redis().command({"HSET", scope + ":engine:garbage", "info", "{oops"});
    // Byte 0xE9 opens a three-byte UTF-8 sequence, but a closing quote follows instead of a
    // continuation byte. The text is thus quoted like a JSON string and still invalid.
    redis().command({"HSET", scope + ":engine:latin1", "info", "\"caf\xe9\""});
    // Written by someone else, nested far deeper than any request body may be: writing it
    // into the answer would recurse that deep, so it is no document either.
    redis().command({"HSET",
                     scope + ":engine:deep",
                     "info",
                     std::string(100000, '[') + std::string(100000, ']')});
    std::this_thread::sleep_for(20ms);
    for (std::string id : {"expired", "removed", "noinfo", "garbage", "latin1", "deep"}) {
        auto reply = lookup(scope, R"("entity_type":"engine","entity_id":")" + id + "\"");
        EXPECT_EQ(reply.status, 200) << id;
        EXPECT_EQ(reply.body, kNotFound) << id;
    }

    // A key of another family that is not a hash is a Redis failure, not a miss.
    redis().command({"SET", scope + ":engine:plain", "x"});
    // Redis refuses hash commands on a string key with a WRONGTYPE error.
    auto wrong = lookup(scope, R"("entity_type":"engine","entity_id":"plain")");
    EXPECT_EQ(wrong.status, 500);
    // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves
    // the wording of the Redis error open.
    EXPECT_EQ(wrong.body.rfind(R"({"message":"Redis: )", 0), 0u) << wrong.body;
}

TEST_F(EntityLookupTest, ListingFiltersByTypePatternAndParsedKind) {
    auto scope = unique_scope();
    register_entity(scope, "engine", "e1", "gpu");
    register_entity(scope, "engine", "e2", "cpu");
    // An empty kind is a value of its own: the filter `"kind":""` finds this entity alone, while a
    // null or absent `kind` does not filter.
    register_entity(scope, "engine", "ek", "");
    register_entity(scope, "service", "s1", "gpu");
    // A type that is literally `*` shows whether the filter `*` is compared as text or expanded as
    // a glob.
    register_entity(scope, "*", "star", "gpu");
    // Neither of the next two documents can match a kind filter: one has no `kind`, the other has
    // the number 5, which is not the string "5". Both still appear when no kind is asked for.
    redis().command({"HSET", scope + ":engine:nokind", "info", R"({"id":"nokind"})"});
    redis().command({"HSET", scope + ":engine:numkind", "info", R"({"id":"numkind","kind":5})"});
    redis().command({"HSET", scope + ":engine:garbage", "info", "{"});
    // Keys of other families match "*:*" too, and are left out.
    redis().command({"HSET", scope + ":agent:a1", "addr", "10.0.0.1"});
    redis().command({"SET", scope + ":spec:topology:a1", R"({"target_peers":[]})"});
    redis().command({"XADD", scope + ":stream:a1", "*", "f", "v"});
    redis().command({"RPUSH", scope + ":inbox:a1", "m"});
    // Scopes that a glob would mix up with this one.
    register_entity(scope + "x", "engine", "other", "gpu");
    // Inside a glob, an unescaped `[` would open a character class, and this scope would no longer
    // match itself.
    register_entity(scope + "[", "engine", "bracket", "gpu");

    using Ids = std::vector<std::string>;
    // In the order `listed_ids` returns. The garbage document is left out: a listing skips what it
    // cannot parse instead of failing.
    const Ids all = {"e1", "e2", "ek", "nokind", "numkind", "s1", "star"};
    struct Case {
        std::string members;
        std::string scope;
        Ids ids;
    };
    // An empty `entity_type` means no filter, unlike an empty `kind`. The rows with altered scopes
    // check for literal matching: with scope `ab`, the glob `ab?` would find `abx` and `a*` would
    // find `ab`, yet both must come back empty.
    const std::vector<Case> cases = {
        {"", scope, all},
        {R"("entity_type":"")", scope, all},
        {R"("entity_type":null,"kind":null)", scope, all},
        {R"("entity_type":"engine")", scope, {"e1", "e2", "ek", "nokind", "numkind"}},
        {R"("entity_type":"*")", scope, {"star"}},
        {R"("entity_type":"e*")", scope, {}},
        {R"("entity_type":"engin?")", scope, {}},
        {R"("kind":"gpu")", scope, {"e1", "s1", "star"}},
        {R"("kind":"")", scope, {"ek"}},
        {R"("kind":"5")", scope, {}},
        {R"("entity_type":"engine","kind":"gpu")", scope, {"e1"}},
        {R"("entity_type":"nothing")", scope, {}},
        {"", scope + "?", {}},
        {"", scope.substr(0, scope.size() - 1) + "*", {}},
        {"", scope + "[", {"bracket"}},
        {"", scope + "x", {"other"}},
    };
    for (const auto& c : cases) {
        auto body =
            "{" + c.members + (c.members.empty() ? "" : ",") + R"("scope":")" + c.scope + R"("})";
        auto reply = post_json(port(), "/list_entities", body);
        ASSERT_EQ(reply.status, 200) << body << " " << reply.body;
        EXPECT_EQ(listed_ids(reply), c.ids) << body;
    }

    // Documents come back whole, as stored; an empty listing is an empty array.
    auto one = post_json(port(),
                         "/list_entities",
                         R"({"entity_type":"engine","kind":"gpu","scope":")" + scope + R"("})");
    // `e1` is the one engine of kind gpu in this scope, so the exact body is known; with two
    // documents their order would be open.
    EXPECT_EQ(
        one.body,
        R"({"status":"ok","entities":[)" + redis().hgetall(scope + ":engine:e1")["info"] + "]}");
    auto none = post_json(
        port(), "/list_entities", R"({"entity_type":"nothing","scope":")" + scope + R"("})");
    EXPECT_EQ(none.body, R"({"status":"ok","entities":[]})");
}

// Without a scope the listing may hold entities of other tests too, so the test looks for its own
// two ids rather than comparing the whole list. The scope inside the ids keeps them unique.
TEST_F(EntityLookupTest, ListingWithoutScopeSeesEveryScopeAndSkipsOtherFamilies) {
    auto scope = unique_scope();
    register_entity(scope, "engine", "scoped-" + scope, "k");
    register_entity("", "engine", "plain-" + scope, "k");
    redis().command({"HSET", "agent:" + scope, "addr", "10.0.0.1"});
    redis().command({"SET", "spec:topology:" + scope, "{}"});
    redis().command({"XADD", "stream:" + scope, "*", "f", "v"});

    auto reply = post_json(port(), "/list_entities", "{}");
    // A hash read of the string or stream key written above would be a Redis error, so status 200
    // also shows that those keys were passed over.
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto ids = listed_ids(reply);
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), "scoped-" + scope));
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), "plain-" + scope));
}

TEST_F(EntityLookupTest, DebugLineShowsTheFiltersAsOptionalValues) {
    // A second service on the same Redis, because the shared one does not log at debug level.
    Velkor verbose(dir_->path(), redis_server().url(), {}, {{"VELKOR_LOG", "debug"}});
    ASSERT_TRUE(verbose.wait_ready()) << verbose.log();
    auto scope = unique_scope();
    EXPECT_EQ(post_json(verbose.port(), "/list_entities", R"({"scope":")" + scope + R"("})").status,
              200);
    EXPECT_EQ(post_json(verbose.port(),
                        "/list_entities",
                        R"({"entity_type":"a\"b\\c","kind":"","scope":")" + scope + R"("})")
                  .status,
              200);
    // The requests ran one after the other, so the lines are in request order. Absent filters show
    // as None, an empty kind as Some(""), and quotes and backslashes are escaped.
    auto lines = verbose.log_lines("velkor::handlers::entity: Listing entities: ");
    ASSERT_EQ(lines.size(), 2u) << verbose.log();
    EXPECT_NE(lines[0].find(" DEBUG "), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("Listing entities: type=None, kind=None")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(R"(Listing entities: type=Some("a\"b\\c"), kind=Some(""))"))
        << lines[1];
    // The default level leaves the line out.
    EXPECT_TRUE(service().log_lines("Listing entities").empty());
}

// A listing that loses its connection part-way must fail rather than pass a cut-off list off as
// the whole one. Own suite: the test kills the service's Redis connections.
class EntityListingConnectionTest : public ServiceTest {
protected:
    /// How many HGET commands the Redis server has run so far.
    static long long hget_calls() {
        auto info = redis().command({"INFO", "commandstats"});
        const auto& text = std::get<redis::BulkString>(info.value).bytes;
        // Redis lists a command here once it has been called, hence 0 when the entry is missing.
        // The searched text is 19 characters long; for `cmdstat_hget:calls=12,usec=...` `stoll`
        // starts at the 1 and stops at the comma. The colon keeps `hgetall` from matching.
        auto at = text.find("cmdstat_hget:calls=");
        return at == std::string::npos ? 0 : std::stoll(text.substr(at + 19));
    }
};

TEST_F(EntityListingConnectionTest, ConnectionLostDuringTheListingIsAnError) {
    // The listing has to run long enough for a kill to land inside it; with few entities it could
    // finish first and answer 200.
    constexpr int kEntities = 10000;
    auto scope = unique_scope();
    // One script writes `scope:bulk:1` to `scope:bulk:10000` in a single round trip.
    redis().command({"EVAL",
                     "for i = 1, tonumber(ARGV[1]) do "
                     "redis.call('HSET', KEYS[1] .. i, 'info', '{\"id\":\"' .. i .. '\"}') end",
                     "1",
                     scope + ":bulk:",
                     std::to_string(kEntities)});
    const std::string body = R"({"scope":")" + scope + R"("})";
    // Read before the request starts, so that a higher count later means the listing has reached
    // its HGETs.
    const auto before = hget_calls();

    std::atomic<bool> done{false};
    HttpReply reply;
    // No ASSERT may stand between here and the join: returning early would destroy a joinable
    // thread and terminate the program.
    std::thread request([&] {
        reply = post_json(port(), "/list_entities", body);
        done = true;
    });
    // Once the HGETs run, KEYS is over: from then on every kill lands inside the listing.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // `done` ends the wait if the request finishes early, and the deadline keeps a stuck service
    // from hanging it.
    while (!done && hget_calls() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200us);
    }
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // SKIPME spares the test's own connection. Repeating the kill until the reply is in also
        // cuts connections opened in the meantime.
        redis().command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
        std::this_thread::sleep_for(1ms);
    }
    // `reply` is a plain object written by the other thread; it may be read only after the join.
    request.join();
    EXPECT_EQ(reply.status, 500) << reply.body.substr(0, 200);
    EXPECT_EQ(reply.body.rfind(R"({"message":"Redis: )", 0), 0u) << reply.body.substr(0, 200);

    // The service recovers with fresh connections, and the whole listing comes back.
    auto again = post_json(port(), "/list_entities", body);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body)["entities"].size(), static_cast<std::size_t>(kEntities));
}

}  // namespace
}  // namespace velkor::testing
