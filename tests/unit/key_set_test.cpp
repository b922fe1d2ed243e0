// The compact set of keys a SCAN walk remembers: it must say "new" exactly once per key, whatever
// the key's shape, as a std::set does, through every growth of its table and blocks.

#include "store/key_set.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "util/glob.hpp"

namespace velkor::store {
namespace {

TEST(KeySet, SaysNewExactlyOncePerKeyAsASetDoes) {
    KeySet keys("scope:agent:");
    std::set<std::string> reference;
    std::size_t added = 0;
    auto insert = [&](const std::string& key) {
        bool fresh = keys.insert(key);
        EXPECT_EQ(fresh, reference.insert(key).second) << key;
        added += fresh ? 1 : 0;
    };
    // Enough keys to grow the table many times and fill several blocks, each seen twice (SCAN's
    // duplicates), interleaved.
    for (int i = 0; i < 200'000; ++i) {
        insert("scope:agent:a" + std::to_string(i));
        if (i % 3 == 0) {
            insert("scope:agent:a" + std::to_string(i / 2));
        }
    }
    // Keys outside the prefix never equal a stripped one, nor a key empty after the prefix.
    for (const std::string& key :
         std::vector<std::string>{"a1",
                                  "\x01"
                                  "a1",
                                  "scope:agent:",
                                  "",
                                  "scope:agent",
                                  std::string(300, 'x'),
                                  "scope:agent:" + std::string(300, 'y'),
                                  "scope:agent:" + std::string(70'000, 'z'),
                                  std::string("scope:agent:\0b", 14)}) {
        insert(key);
        insert(key);
    }
    EXPECT_EQ(keys.size(), reference.size());
    EXPECT_EQ(added, reference.size());
}

TEST(Glob, TheLiteralPrefixEndsAtTheFirstWildcardWithEscapesUndone) {
    const std::pair<const char*, const char*> cases[] = {
        {"agent:*", "agent:"},
        {"s:agent:*", "s:agent:"},
        {"a\\*b\\?c:agent:*", "a*b?c:agent:"},
        {"x?y", "x"},
        {"[ab]*", ""},
        {"plain", "plain"},
        {"tail\\", "tail"},
        {"", ""},
    };
    for (const auto& [pattern, prefix] : cases) {
        EXPECT_EQ(util::literal_prefix(pattern), prefix) << pattern;
        EXPECT_EQ(util::literal_prefix(util::escape_glob(prefix) + "*"), prefix) << prefix;
    }
}

}  // namespace
}  // namespace velkor::store
