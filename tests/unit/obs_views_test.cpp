#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "obs/document.hpp"
#include "obs/snapshot_reader.hpp"
#include "obs/views.hpp"

namespace velkor::obs {
namespace {

TEST(ObsStatusTotals, SumsStopAtTheLimitsInsteadOfWrapping) {
    constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMinI = std::numeric_limits<std::int64_t>::min();
    std::vector<ObsSnapshot> list(2);
    for (auto& s : list) {
        s.summary.completed_bytes_total = kMaxU - 1;
        s.summary.assign_total = 1;
        s.summary.pending_ops = kMinI + 1;
    }
    auto t = status_totals(list);
    EXPECT_EQ(t.completed_bytes_total, kMaxU);
    EXPECT_EQ(t.assign_total, 2u);
    EXPECT_EQ(t.pending_ops, kMinI);
}

// Without floating-point numbers the output is the library's own `dump(2)`, byte for byte.
TEST(ObsPrettyJson, LayoutAndTextAsTheLibraryWritesThem) {
    const char* documents[] = {
        R"({"z":[1,-2,18446744073709551615,{"b":null,"a":true}],"a":{},"m":[],"k":false})",
        R"(["q\"u\\o\/te","\b\f\n\r\t\u0001\u001f\u007f","\u00e9\u4e2d\ud83d\ude00"])",
        R"({"nested":[[[]],[{}],{"x":[{"y":{"z":"deep"}}]}],"dup":1,"dup":2})",
        R"("just text")",
        R"(42)",
        R"({})",
    };
    for (const char* text : documents) {
        auto doc = nlohmann::json::parse(text);
        EXPECT_EQ(pretty_json(doc), doc.dump(2) + "\n") << text;
    }
}

// Numbers in their shortest form, where the library's writer gives more digits than needed.
TEST(ObsPrettyJson, FloatingPointNumbersInTheirShortestForm) {
    struct Case {
        const char* text;
        const char* pretty;
    };
    const Case cases[] = {
        {"5e-324", "5e-324\n"},
        {"-3.5561693938148423e-26", "-3.556169393814842e-26\n"},
        {"0.1", "0.1\n"},
        {"1e300", "1e+300\n"},
        {"0.0", "0.0\n"},
        {"[2.5,12345678.0]", "[\n  2.5,\n  12345678.0\n]\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pretty_json(nlohmann::json::parse(c.text)), c.pretty) << c.text;
    }
    // The point of the case: the library's writer spells it with one digit more.
    EXPECT_NE(nlohmann::json::parse("-3.5561693938148423e-26").dump(), "-3.556169393814842e-26");
}

// The JSON views print each document from the canonical text kept when it was read; printed, it
// must read exactly like the parsed document, and an entry with the snapshot's members set like
// the parsed entry with those members assigned.
TEST(ObsCanonicalText, PrintsLikeTheParsedDocument) {
    const char* documents[] = {
        R"({"z":[1,-2,18446744073709551615,{"b":null,"a":true}],"a":{},"m":[],"k":false})",
        R"({"dup":1,"x":{"dup":[1]},"dup":{"b":2,"a":[[],{}]},"Z":0,"":"", "\u00e9":1,"e":2})",
        R"(["q\"u\\o\/te","\b\f\n\r\t\u0001\u001f\u007f","\u00e9\u4e2d\ud83d\ude00",0.1,-0.0])",
        R"({"a\"b":{"a\\b":{"a\nb":[1.5e300,5e-324,-3.5561693938148423e-26,12345678.0]}}})",
        R"("just text")",
        R"(42)",
        R"({})",
        R"([])",
    };
    for (const char* text : documents) {
        ObsSnapshot s;
        std::string canonical;
        ASSERT_TRUE(read_snapshot_members(text, s, &canonical)) << text;
        std::string printed;
        write_pretty_canonical(printed, canonical, 0);
        EXPECT_EQ(printed + "\n", pretty_json(nlohmann::json::parse(text))) << text;
    }

    const char* entries[] = {
        R"({})",
        R"({"peer_id":"old","age_ms":-1,"zz":1})",
        R"({"a":1,"age":2,"age_ms0":3,"b\"":4,"a\u0000":5,"peer_ic":6,"peer_id0":7,"q":[{}]})",
    };
    for (const char* text : entries) {
        ObsSnapshot s;
        std::string canonical;
        ASSERT_TRUE(read_snapshot_members(text, s, &canonical)) << text;
        auto doc = nlohmann::json::parse(text);
        doc["peer_id"] = "p\"1";
        doc["age_ms"] = 1500u;
        std::string printed;
        write_pretty_with_members(
            printed, canonical, 0, {{"age_ms", "1500"}, {"peer_id", R"("p\"1")"}});
        EXPECT_EQ(printed + "\n", pretty_json(doc)) << text;
    }
}

}  // namespace
}  // namespace velkor::obs
