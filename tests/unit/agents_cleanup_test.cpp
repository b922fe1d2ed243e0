/*
 * Checks the text that the agent store and its cleanup produce and accept: generated names, the
 * field list written at registration, the listing built back from a stored hash, and the targets,
 * key patterns and message of a cleanup. The tests pass literals straight to the functions and
 * mostly compare whole strings, so member order and spacing are held fixed too. Writing and
 * reading are tested apart, so a renamed hash field has to be changed in the cases of both sides.
 */
#include <gtest/gtest.h>

#include "store/agents.hpp"
#include "store/cleanup.hpp"

namespace velkor::store {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The counter is written in hex without padding or a prefix of its own: 15 gives "f", 16 gives
// "10", and 4096, which is 16 cubed, gives "1000". An empty name prefix still leaves the dash.
TEST(AgentHash, GeneratedNamesCountInLowerCaseHex) {
    struct Case {
        std::string_view prefix;
        std::int64_t counter;
        std::string name;
    };
    const Case cases[] = {
        {"agent", 1, "agent-1"},
        {"agent", 9, "agent-9"},
        {"agent", 10, "agent-a"},
        {"agent", 15, "agent-f"},
        {"agent", 16, "agent-10"},
        {"agent", 255, "agent-ff"},
        {"gpu", 4096, "gpu-1000"},
        {"", 1, "-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generated_agent_name(c.prefix, c.counter), c.name);
    }
}

// The result is a flat list of field, value, field, value, so the comparison also fixes the order
// of the pairs.
TEST(AgentHash, FieldsInWrittenOrderOptionalOnesOnlyWhenGiven) {
    AgentFields minimal;
    minimal.address = "10.0.0.1";
    minimal.updated_at = 1700000000;
    EXPECT_EQ(registration_fields(minimal),
              (std::vector<std::string>{
                  "addr", "10.0.0.1", "updated_at", "1700000000", "memory_keys", "[]"}));

    AgentFields full = minimal;
    full.device = "mlx5_0";
    // The largest 32-bit unsigned value, which would come out as -1 if it passed through a signed
    // 32-bit integer.
    full.ib_port = 4294967295u;
    // Set but empty counts as given: the field is written with an empty value, whereas the minimal
    // agent has no link_type field at all.
    full.link_type = "";
    // This one text fills two fields, "resource" and "topology".
    full.resource_json = R"({"a":1})";
    EXPECT_EQ(registration_fields(full),
              (std::vector<std::string>{"addr",
                                        "10.0.0.1",
                                        "updated_at",
                                        "1700000000",
                                        "memory_keys",
                                        "[]",
                                        "device",
                                        "mlx5_0",
                                        "ib_port",
                                        "4294967295",
                                        "link_type",
                                        "",
                                        "resource",
                                        R"({"a":1})",
                                        "topology",
                                        R"({"a":1})"}));
}

// Sorting reaches objects inside arrays, so "c" comes before "d", while array elements keep their
// places and a null member is kept.
TEST(AgentHash, ResourceIsCompactWithMembersSortedByName) {
    auto resource = models::json::parse(R"({"b": [1, {"d": null, "c": true}], "a": "x"})");
    EXPECT_EQ(resource_text(resource).value(), R"({"a":"x","b":[1,{"c":true,"d":null}]})");
}

// Only "addr" decides whether an agent is listed: an empty hash and one holding just a device are
// both skipped. The name is the key without its prefix, so "s:agent:" alone gives an empty name. A
// stored "topology" does not show in the listing.
TEST(AgentHash, ListedAgentFallsBackFieldByField) {
    struct Case {
        std::string key;
        Fields fields;
        std::optional<std::string> listed;  // the agent as JSON, or none when skipped
    };
    // The listing after its name, without the braces, for a hash that holds nothing but "addr" =
    // "h".
    const std::string defaults =
        R"("device":"","ib_port":1,"link_type":"","address":"h","resource":null,"memory_keys":[])";
    const Case cases[] = {
        {"s:agent:n", {{"addr", "h"}}, R"({"name":"n",)" + defaults + "}"},
        // A key outside the prefix keeps its whole text as the name.
        {"other:n", {{"addr", "h"}}, R"({"name":"other:n",)" + defaults + "}"},
        {"s:agent:", {{"addr", "h"}}, R"({"name":"",)" + defaults + "}"},
        {"s:agent:n", {}, std::nullopt},
        {"s:agent:n", {{"device", "mlx5_0"}}, std::nullopt},
        {"s:agent:n",
         {{"addr", "h"},
          {"device", "mlx5_0"},
          {"ib_port", "4294967295"},
          {"link_type", "RoCE"},
          {"resource", R"({"gpu":2})"},
          {"memory_keys", R"(["k1","k2"])"},
          {"topology", "ignored"}},
         R"({"name":"n","device":"mlx5_0","ib_port":4294967295,"link_type":"RoCE","address":"h",)"
         R"("resource":{"gpu":2},"memory_keys":["k1","k2"]})"},
    };
    for (const auto& c : cases) {
        auto agent = peer_agent_from_hash(c.key, "s:agent:", c.fields);
        // Stops the test on a mismatch, so the dereference of c.listed below is reached only when
        // both sides hold a value.
        ASSERT_EQ(agent.has_value(), c.listed.has_value()) << c.key;
        if (agent) {
            EXPECT_EQ(models::to_json_text(*agent), *c.listed);
        }
    }
}

// A bad value costs only its own member; the agent stays listed. For the port, leading zeros are
// fine but signs, spaces and trailing letters are not, and 4294967296 is one past the 32-bit
// limit. The byte 0xff cannot occur in UTF-8, and 200 nested arrays are refused although they are
// well-formed JSON. A key list with one element that is not a string is dropped whole.
TEST(AgentHash, UnusableStoredValuesTakeTheirDefaults) {
    struct Case {
        std::string field;
        std::string value;
        std::string expected;  // the member as written in the listing
    };
    const Case cases[] = {
        {"ib_port", "7", R"("ib_port":7)"},
        {"ib_port", "007", R"("ib_port":7)"},
        {"ib_port", "", R"("ib_port":1)"},
        {"ib_port", "-1", R"("ib_port":1)"},
        {"ib_port", "+5", R"("ib_port":1)"},
        {"ib_port", " 5", R"("ib_port":1)"},
        {"ib_port", "5x", R"("ib_port":1)"},
        {"ib_port", "4294967296", R"("ib_port":1)"},
        {"resource", "not json", R"("resource":null)"},
        {"resource", "\"a\xff\"", R"("resource":null)"},
        {"resource", std::string(200, '[') + std::string(200, ']'), R"("resource":null)"},
        {"resource", "[1,2]", R"("resource":[1,2])"},
        {"memory_keys", "{", R"("memory_keys":[])"},
        {"memory_keys", "[1]", R"("memory_keys":[])"},
        {"memory_keys", R"({"a":"b"})", R"("memory_keys":[])"},
        {"memory_keys", "[]", R"("memory_keys":[])"},
    };
    for (const auto& c : cases) {
        // The address is given in each case, since without it there would be no agent to look at.
        auto agent =
            peer_agent_from_hash("agent:n", "agent:", Fields{{"addr", "h"}, {c.field, c.value}});
        ASSERT_TRUE(agent.has_value());
        auto text = models::to_json_text(*agent);
        EXPECT_NE(text.find(c.expected), std::string::npos)
            << c.field << "=" << c.value << ": " << text;
    }
}

// A spec is taken whole or not at all: "symmetric":"yes" has the wrong type and loses the target
// "b" beside it. Unknown members are ignored and null is accepted for the optional ones. Targets
// keep their order and duplicates, so b, c, b stays three entries.
TEST(CleanupSteps, StoredSpecsYieldTheirTargetsOrNothing) {
    struct Case {
        std::optional<std::string> text;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"not json", {}},
        {R"({"min_bw":"10G"})", {}},
        {R"({"target_peers":"b"})", {}},
        {R"({"target_peers":["b",1]})", {}},
        {R"({"target_peers":["b"],"symmetric":"yes"})", {}},
        {R"([{"target_peers":["b"]}])", {}},
        {R"({"target_peers":[]})", {}},
        {R"({"target_peers":["b","c","b"],"symmetric":true,"extra":1})", {"b", "c", "b"}},
        {R"({"target_peers":["b"],"min_bw":null,"scope":null})", {"b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_target_peers(c.text), c.targets) << c.text.value_or("(none)");
    }
}

// An exchange key names two agents, so two patterns are needed to find the agent in either place.
TEST(CleanupSteps, PatternsMatchTheAgentNameLiterally) {
    EXPECT_EQ(exchange_patterns("a"), (std::vector<std::string>{"exchange:a:*", "exchange:*:a"}));
    EXPECT_EQ(region_pattern("a"), "mr:a:*");
    // Each glob character of the name gets a backslash; in these literals "\\*" is the two
    // characters \*. Unescaped, an agent named "*" would match the keys of every agent.
    EXPECT_EQ(
        exchange_patterns("*?[x]\\"),
        (std::vector<std::string>{"exchange:\\*\\?\\[x\\]\\\\:*", "exchange:*:\\*\\?\\[x\\]\\\\"}));
    EXPECT_EQ(region_pattern("a*"), "mr:a\\*:*");
    EXPECT_EQ(region_pattern(""), "mr::*");
    // A colon means nothing to the glob and passes through as it is.
    EXPECT_EQ(region_pattern("a:b"), "mr:a:b:*");
}

TEST(CleanupSteps, MessageIsCompactWithPeerFirst) {
    EXPECT_EQ(cleanup_message("agent-1"), R"({"peer":"agent-1","type":"cleanup"})");
    // Quotes and backslashes in the name are escaped by the JSON writer; the raw literal shows the
    // exact bytes expected.
    EXPECT_EQ(cleanup_message("a\"b\\"), R"({"peer":"a\"b\\","type":"cleanup"})");
    EXPECT_EQ(cleanup_message(""), R"({"peer":"","type":"cleanup"})");
}

}  // namespace
}  // namespace velkor::store
