/*
 * Checks how JSON text becomes records and how records become text again. Requests can take two
 * ways in: a plain reader for simple flat bodies and a full reader that builds a document, and the
 * tests hold the first to the second's results. The document parser and the record writer are
 * likewise compared with the stock JSON library. Numbers is a record made for these tests, with
 * its members described by json_fields, while the other records come from the models.
 */
#include <gtest/gtest.h>

#include "http/body.hpp"
#include "models/json_text.hpp"
#include "models/topology.hpp"
#include "models/util.hpp"

namespace velkor::models {
namespace {

// Covers the member kinds the reader tells apart: 64-bit and 32-bit integers, an optional value,
// free-form JSON, and optional free-form JSON.
struct Numbers {
    std::uint64_t big = 0;
    std::uint32_t small = 0;
    std::optional<std::uint32_t> maybe;
    json free = json::object();
    std::optional<json> opt_free;
};

// Found by argument-dependent lookup through Numbers, so it must stay in the same namespace as the
// struct. The order here is also the order in which members are written. A `required` member must
// be present, an `optional` one keeps its default when absent, and `skip_if_none` leaves an empty
// member out of the written text.
constexpr auto json_fields(std::type_identity<Numbers>) {
    return std::tuple{required("big", &Numbers::big),
                      optional("small", &Numbers::small),
                      optional("maybe", &Numbers::maybe),
                      optional("free", &Numbers::free),
                      skip_if_none("opt_free", &Numbers::opt_free)};
}

template <class T>
std::string reject(std::string_view body) {
    // Folds the outcome into one string, "accepted" or status and message, so that a table can
    // hold both.
    auto r = http::read_body<T>(body);
    if (r) {
        return "accepted";
    }
    return std::to_string(r.error().status) + " " + r.error().message;
}

TEST(BodyReader, RefusesEachKindOfBadBodyWithADetailNamingTheMember) {
    const std::string de = "422 Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string body;
        std::string expected;
    };
    // Syntax errors give 400 and well-formed JSON of the wrong shape gives 422. The integer rows
    // sit on the limits: 18446744073709551615 is the largest u64, and 4294967296 is one above the
    // largest u32. `small` may be absent but not null; null is accepted for members held in
    // std::optional. The columns count from one: `{"big":1` has eight characters, so the missing
    // brace is reported at column 9.
    const Case cases[] = {
        {R"({"big":1})", "accepted"},
        {R"({})", de + "missing field `big`"},
        {R"({"big":1,"big":2})", de + "duplicate field `big`"},
        {R"({"big":"1"})", de + "big: invalid type: string \"1\", expected u64"},
        {R"({"big":-1})", de + "big: invalid value: integer `-1`, expected u64"},
        {R"({"big":1.5})", de + "big: invalid type: floating point `1.5`, expected u64"},
        {R"({"big":18446744073709551615})", "accepted"},
        {R"({"big":1,"small":4294967295})", "accepted"},
        {R"({"big":1,"small":4294967296})",
         de + "small: invalid value: integer `4294967296`, expected u32"},
        {R"({"big":1,"maybe":null,"opt_free":null})", "accepted"},
        {R"({"big":1,"small":null})", de + "small: invalid type: null, expected u32"},
        {R"({"big":1,"free":{"a":1,"a":2}})",
         "accepted"},  // repeats below the top level: last wins
        {R"({"big":1,"unknown":[1,2,3]})", "accepted"},
        {R"("text")", de + "invalid type: string \"text\", expected a JSON object"},
        {R"({"big":1)",
         "400 Failed to parse the request body as JSON: parse error at line 1, "
         "column 9: syntax error while parsing object - unexpected end of input; "
         "expected '}'"},
        {R"({"big":1} x)",
         "400 Failed to parse the request body as JSON: parse error at line 1, "
         "column 11: syntax error while parsing value - invalid literal; "
         "last read: '1} x'; expected end of input"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reject<Numbers>(c.body), c.expected) << c.body;
    }
    // Repeats are found however many members a body has, before and after the first few.
    for (int others : {3, 40}) {
        // Ends in a comma and stays open, so that each check below can append its own last
        // members.
        std::string body = R"({"big":1,"small":1,)";
        for (int i = 0; i < others; ++i) {
            body += "\"k" + std::to_string(i) + "\":0,";
        }
        // `k0` is repeated too, and earlier than `big`, yet the refusal names `big`: repeats count
        // against a body only for members the record declares. The next check shows a lone repeat
        // of an unknown member being accepted.
        EXPECT_EQ(reject<Numbers>(body + R"("k0":1,"big":2})"), de + "duplicate field `big`")
            << others;
        EXPECT_EQ(reject<Numbers>(body + R"("k1":1})"), "accepted") << others;
    }
}

TEST(BodyReader, NestedMembersNameTheirPath) {
    // The path goes from the outer member inwards, and list positions count from zero, so the 5 in
    // second place is [1].
    EXPECT_EQ(reject<DesiredTopologySpec>(R"({"target_peers":["a",5]})"),
              "422 Failed to deserialize the JSON body into the target type: target_peers: [1]: "
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(reject<DesiredTopologySpec>(R"({"target_peers":[],"symmetric":null})"),
              "422 Failed to deserialize the JSON body into the target type: symmetric: invalid "
              "type: null, expected a boolean");
}

TEST(BodyReader, DepthIsLimited) {
    // Exactly kMaxJsonDepth nested arrays still parse; one more pair of brackets is refused with
    // 400, like a syntax error.
    std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(http::parse_json_body(ok));
    std::string deep = "[" + ok + "]";
    auto r = http::parse_json_body(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400u);
}

// Whether the plain reader takes `body`, and when it does, that its record is the full reader's.
template <class T>
void expect_plain_reading(const std::string& body, bool taken) {
    auto plain = read_plain_record<T>(body);
    EXPECT_EQ(plain.has_value(), taken) << body;
    if (plain) {
        auto full = http::read_body_document<T>(body);
        ASSERT_TRUE(full) << body;
        // Comparing the written text covers the members without needing an equality operator on
        // the record.
        EXPECT_EQ(to_json_text(*plain), to_json_text(*full)) << body;
    }
}

// Flat bodies of plain strings and numbers skip the document; they must give the full reader's
// record, and everything else must be left to it.
TEST(BodyReader, ThePlainReaderTakesOnlyWhatTheFullReaderReadsAlike) {
    struct Case {
        std::string body;
        bool plain;
    };
    const Case heartbeats[] = {
        {R"({"entity_type":"agent","entity_id":"a-1"})", true},
        {" \t\r\n{ \"entity_id\" : \"x\" ,\n\"entity_type\":\"agent\", \"scope\":\"s\" } \n", true},
        {R"({"entity_type":"agent","entity_id":"a","other":12,"more":"()[]{}:,~!@#$%^&*/"})", true},
        {R"({"entity_type":"agent","entity_id":""})", true},
        {R"({"entity_type":"agent","entity_id":"a","scope":null})", false},
        {R"({"entity_type":"agent","entity_id":"a\"b"})", false},
        {R"({"entity_type":"agent","entity_id":"a\u0062"})", false},
        {"{\"entity_type\":\"agent\",\"entity_id\":\"\xc3\xa9\"}", false},
        {"{\"entity_type\":\"agent\",\"entity_id\":\"\xc3\x28\"}", false},
        {"{\"entity_type\":\"agent\",\"entity_id\":\"a\tb\"}", false},
        {R"({"entity_type":"agent","entity_id":"a","entity_id":"b"})", false},
        {R"({"entity_type":"agent","x":1,"x":2,"entity_id":"a"})", false},
        {R"({"entity_type":"agent"})", false},
        {R"({"entity_type":"agent","entity_id":7})", false},
        {R"({"entity_type":"agent","entity_id":"a","n":1.5})", false},
        {R"({"entity_type":"agent","entity_id":"a","n":01})", false},
        {R"({"entity_type":"agent","entity_id":"a","n":-1})", false},
        {R"({"entity_type":"agent","entity_id":"a","n":{}})", false},
        {R"({"entity_type":"agent","entity_id":"a",})", false},
        {R"({"entity_type":"agent","entity_id":"a"} x)", false},
        {R"({"entity_type":"agent","entity_id":"a")", false},
        {R"({"entity_type":"agent","entity_id":"a"}{})", false},
        {R"(["entity_type","agent"])", false},
        {"", false},
    };
    for (const auto& c : heartbeats) {
        expect_plain_reading<HeartbeatBody>(c.body, c.plain);
    }
    // 18446744073709551616 is one past the largest u64 and must be declined, not wrapped to 0.
    // Free-form members are declined even for a simple value such as "a" or 2.
    const Case numbers[] = {
        {R"({"big":18446744073709551615,"small":4294967295,"maybe":0})", true},
        {R"({"big":18446744073709551616})", false},
        {R"({"big":1,"small":4294967296})", false},
        {R"({"big":1,"maybe":"1"})", false},
        {R"({"big":1e3})", false},
        {R"({"big":1,"free":"a"})", false},
        {R"({"big":1,"opt_free":2})", false},
        {R"({})", false},
    };
    for (const auto& c : numbers) {
        expect_plain_reading<Numbers>(c.body, c.plain);
    }
    // The document parser stops at a NUL byte as at the end of the text: whatever follows the
    // value must still be refused, by both readers alike.
    const std::string heartbeat = R"({"entity_type":"agent","entity_id":"a"})";
    // The NUL is added as a one-character string because a literal passed as const char* would end
    // at it, and the bytes after it would be lost.
    for (const std::string& body : {heartbeat + std::string(1, '\0') + "garbage",
                                    heartbeat + std::string(1, '\0'),
                                    heartbeat + " \n" + std::string(1, '\0') + " ",
                                    std::string(1, '\0') + heartbeat}) {
        expect_plain_reading<HeartbeatBody>(body, false);
        auto full = http::read_body<HeartbeatBody>(body);
        ASSERT_FALSE(full) << body;
        EXPECT_EQ(full.error().status, 400u) << body;
    }
    auto detail = http::read_body<HeartbeatBody>(heartbeat + std::string(1, '\0') + "x");
    ASSERT_FALSE(detail);
    // The heartbeat text is 39 characters long, so the NUL stands at column 40: the error points
    // at the NUL, not at the "x" behind it.
    EXPECT_NE(detail.error().message.find("line 1, column 40"), std::string::npos)
        << detail.error().message;

    std::string many = "{";
    // 17 unknown members and the two real ones make 19, more than the plain reader takes. The same
    // body must still succeed through the full reader, so that limit is not one on requests.
    for (int i = 0; i < 17; ++i) {
        many += fmt::format(R"("m{}":"v",)", i);
    }
    EXPECT_FALSE(read_plain_record<HeartbeatBody>(many + R"("entity_type":"a","entity_id":"b"})"));
    EXPECT_TRUE(http::read_body<HeartbeatBody>(many + R"("entity_type":"a","entity_id":"b"})"));
}

// The reader builds its documents itself: they must be the stock parser's, and its refusals
// the stock parser's words.
TEST(BodyReader, DocumentsAndSyntaxErrorsAreTheStockParsers) {
    // The first eight texts are valid and the rest are not. They include numbers at the edge of
    // u64, a negative zero, surrogate pairs, repeated keys at the top level and values that are
    // not objects.
    const char* texts[] = {
        R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5e300,"e":-0.0,"f":true,"g":null})",
        R"({"s":"a long string with \"escapes\" and \u00e9 and \ud83d\ude00","e":""})",
        R"({"x":{"y":[1,[2,[3,{}]],{"z":[]}],"w":{}},"v":[{"a":1},{"a":2}]})",
        R"({"k":1,"k":{"deep":true},"j":[1],"j":"last"})",
        R"([1,"two",[3],{"four":4}])",
        R"("top-level string")",
        "  42  ",
        "null",
        R"({"a":1,})",
        R"({"a" 1})",
        R"([1,2)",
        R"({"a":1} trailing)",
        "",
        R"({"bad":"\x"})",
        "01",
    };
    for (const char* text : texts) {
        auto ours = parse_json_text(text);
        std::optional<json> stock;
        std::string stock_error;
        try {
            stock = json::parse(text);
        } catch (const json::exception& e) {
            stock_error = e.what();
        }
        ASSERT_EQ(ours.has_value(), stock.has_value()) << text;
        if (stock) {
            EXPECT_EQ(ours->value, *stock) << text;
            // Equality alone is too weak: the library treats 1 and 1.0 as equal, and 0.0 and -0.0
            // too. The dumped text tells them apart.
            EXPECT_EQ(ours->value.dump(), stock->dump()) << text;
        } else {
            // The stock message begins with an exception id in brackets, so our detail is looked
            // for inside it. An empty detail would be found in any message, hence the separate
            // check that it has text.
            EXPECT_NE(stock_error.find(ours.error().detail), std::string::npos)
                << text << ": " << ours.error().detail << " / " << stock_error;
            EXPECT_FALSE(ours.error().detail.empty()) << text;
        }
    }
    auto repeated = parse_json_text(R"({"k":1,"k":2,"a":{"a":1,"a":2},"j":0,"j":1,"k":3})");
    ASSERT_TRUE(repeated);
    // Each repeated top-level key is listed once, in the order in which its first repeat turns up:
    // the third `k` adds nothing, and the repeated `a` inside the nested object does not count.
    EXPECT_EQ(repeated->repeated, (std::vector<std::string>{"k", "j"}));
}

TEST(RecordWriter, MembersInDeclaredOrderAndFreeFormValuesSorted) {
    Numbers n;
    n.big = 18446744073709551615ull;
    n.free = json::parse(R"({"b":1,"a":[2.5,{"z":null,"y":1e300}]})");
    // `maybe` is empty and written as null, while `opt_free` is empty and left out. Keys inside
    // `free` come out sorted because the library keeps objects in a sorted map, so "b","a" turns
    // into "a","b".
    EXPECT_EQ(
        to_json_text(n),
        R"({"big":18446744073709551615,"small":0,"maybe":null,"free":{"a":[2.5,{"y":1e+300,"z":null}],"b":1}})");
    DesiredTopologySpec spec{{"b", "c"}, std::nullopt, false, std::nullopt};
    EXPECT_EQ(to_json_text(spec),
              R"({"target_peers":["b","c"],"min_bw":null,"symmetric":false,"scope":null})");
    HeartbeatResponse r{"ok", "bad \xff byte"};
    // The byte 0xFF can't occur in UTF-8 and is replaced by U+FFFD, so the output stays valid
    // JSON.
    EXPECT_EQ(to_json_text(r), "{\"status\":\"ok\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

// Answers are written straight from their records; the text must be the document's.
TEST(RecordWriter, WritesWhatTheDocumentWouldWrite) {
    // Covers escapes, control characters, two- to four-byte UTF-8 and bad sequences: a lead byte
    // cut off at the end and an encoded surrogate. The NUL text gives its length, since it would
    // otherwise stop after "nul".
    const std::string texts[] = {"",
                                 "plain/text 1",
                                 "quote \" and \\ slash",
                                 "tab\t nl\n cr\r",
                                 std::string("nul\0x", 5),
                                 "\x01\x1f\x7f",
                                 "\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "cut \xc3",
                                 "\xed\xa0\x80 surrogate"};
    for (const auto& text : texts) {
        HeartbeatResponse r{"ok", text};
        EXPECT_EQ(to_json_text(r), dump_compact(to_json(r))) << text;
    }
    Numbers n;
    n.maybe = 7;
    n.opt_free = json::parse(R"({"k":["\u00e9",-0.0,1.5e-7,true]})");
    EXPECT_EQ(to_json_text(n), dump_compact(to_json(n)));
    // Puts an absent record between two present ones, so lists, optionals and nested records are
    // written together.
    std::vector<std::optional<Numbers>> list = {n, std::nullopt, Numbers{}};
    EXPECT_EQ(to_json_text(list), dump_compact(to_json(list)));
}

}  // namespace
}  // namespace velkor::models
