/*
 * Checks how store keys are joined from an optional scope and their parts, and how text is escaped
 * so that a glob pattern matches it literally.
 */
#include "store/scoped_key.hpp"

#include <gtest/gtest.h>

#include "util/glob.hpp"

namespace velkor::store {
namespace {

TEST(ScopedKey, JoinsPartsBehindANonEmptyScope) {
    struct Case {
        std::optional<std::string> scope;
        std::vector<std::string_view> parts;
        std::string expected;
    };
    // An empty scope counts as none, so no key starts with a stray colon, while an empty last part
    // keeps its colon. Colons and stars pass through unescaped; a scope meant for a pattern needs
    // escape_scope first.
    const Case cases[] = {
        {std::nullopt, {"agent", "x"}, "agent:x"},
        {"", {"agent", "x"}, "agent:x"},
        {"s", {"agent", "x"}, "s:agent:x"},
        {"a:b", {"agent", "x"}, "a:b:agent:x"},
        {"s", {"agent:*"}, "s:agent:*"},
        {std::nullopt, {"agent", ""}, "agent:"},
        {"*", {"halv_meta", "t_revision"}, "*:halv_meta:t_revision"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scoped_key(c.scope, std::span<const std::string_view>(c.parts)), c.expected);
    }
    EXPECT_EQ(scoped_key(std::optional<std::string>("s1"), "mr", "a:b", "c"), "s1:mr:a:b:c");
}

TEST(EscapeGlob, EveryPatternCharacterMatchesOnlyItself) {
    EXPECT_EQ(util::escape_glob("plain-name_1:x"), "plain-name_1:x");
    EXPECT_EQ(util::escape_glob("a*b?c[d]e\\f"), "a\\*b\\?c\\[d\\]e\\\\f");
    EXPECT_EQ(util::escape_glob(""), "");
    EXPECT_EQ(escape_scope(std::nullopt), std::nullopt);
    EXPECT_EQ(escape_scope("*"), "\\*");
}

}  // namespace
}  // namespace velkor::store
