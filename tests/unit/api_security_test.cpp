/*
 * Checks who is let in to the HTTP service and how widely a file is open to other users. Token
 * file text becomes a set of names and tokens, the Authorization field is cut down to its token,
 * and admit weighs that token together with the client certificate, the method and the path to
 * give a verdict. The file access cases turn a mode or the bytes of an access ACL into two
 * answers, read and write for group or others. All input is built in memory, so no file or
 * connection is needed.
 */
#include "http/api_security.hpp"

#include <gtest/gtest.h>

#include "http/bearer_tokens.hpp"
#include "http/file_access.hpp"

namespace velkor::http {
namespace {

// Comment and blank lines are skipped, and spaces and the carriage return around an entry are
// trimmed, so five lines give three tokens. match returns the name that belongs to the token.
TEST(BearerTokens, FileFormat) {
    auto tokens = BearerTokens::parse("# tools\n\n  ci:abc123  \r\nplain-token\nweird:na:me\n");
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->size(), 3U);
    EXPECT_EQ(tokens->match("abc123"), "ci");
    // A token without a name matches with an empty name, which is not the same as no match.
    EXPECT_EQ(tokens->match("plain-token"), "");
    // Split at the first colon: the rest is the token.
    EXPECT_EQ(tokens->match("na:me"), "weird");
    // Near misses: too short, too long, one character changed, the whole line instead of its
    // token, and another letter case.
    for (const char* wrong : {"", "abc12", "abc1234", "abc124", "ci:abc123", "Plain-token"}) {
        EXPECT_FALSE(tokens->match(wrong)) << wrong;
    }
}

// One bad line refuses the whole file, even after a good one. Lines are counted from 1, and the
// error text is compared in full.
TEST(BearerTokens, RefusedFiles) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const auto& c : {Case{"", "it holds no token"},
                          Case{"# only a comment\n\n   \n", "it holds no token"},
                          Case{"good\nname:\n", "line 2 has a name but no token"},
                          Case{"two words\n", "line 1 holds a token with a space in it"}}) {
        auto tokens = BearerTokens::parse(c.text);
        ASSERT_FALSE(tokens) << c.text;
        EXPECT_EQ(tokens.error(), c.error);
    }
}

// The scheme is matched in any letter case and spaces around the token are dropped, but at least
// one space has to part the two.
TEST(BearerTokens, AuthorizationField) {
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("bearer   abc "), "abc");
    EXPECT_EQ(bearer_token("BEARER abc"), "abc");
    for (const char* none : {"", "Bearer", "Bearer ", "Basic abc", "Bearerabc", "abc"}) {
        EXPECT_FALSE(bearer_token(none)) << none;
    }
}

// The certificate is checked before the token: /heartbeat with a valid token is still refused for
// want of a certificate. The root is open to GET only, as the refused POST shows.
TEST(Admit, EveryRouteButTheRootNeedsWhatIsConfigured) {
    SecurityConfig both;
    both.client_certificates = true;
    both.tokens = *BearerTokens::parse("ci:abc\n");
    const ClientCertificate verified{true, "agent"};
    const ClientCertificate none;
    struct Case {
        Method method;
        const char* path;
        // A reference, so the certificates declared above have to outlive the table.
        const ClientCertificate& client;
        const char* authorization;
        const char* refusal;  // empty: let in
    };
    const Case cases[] = {
        {Method::Get, "/", none, "", ""},
        {Method::Post, "/", none, "", "no client certificate"},
        {Method::Get, "/heartbeat", none, "Bearer abc", "no client certificate"},
        {Method::Post, "/register", verified, "", "no bearer token"},
        {Method::Post, "/register", verified, "Bearer abd", "unknown bearer token"},
        {Method::Post, "/register", verified, "Basic abc", "no bearer token"},
        {Method::Post, "/register", verified, "Bearer abc", ""},
    };
    for (const auto& c : cases) {
        auto verdict = admit(both, c.client, c.method, c.path, c.authorization);
        // An empty refusal and an allowed verdict have to go together.
        EXPECT_EQ(verdict.allowed, std::string_view(c.refusal).empty()) << c.path;
        EXPECT_EQ(verdict.refusal, c.refusal) << c.path << " " << c.authorization;
    }
    EXPECT_EQ(admit(both, verified, Method::Post, "/register", "Bearer abc").token_name, "ci");
    // A default configuration asks for neither proof, so a caller with no certificate and no token
    // is let in.
    EXPECT_TRUE(admit(SecurityConfig{}, none, Method::Post, "/register", "").allowed);
}

// The bytes of an access ACL: (tag, permissions) pairs; ids do not matter here.
std::string acl(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> entries) {
    // Built from single characters because a string literal would end at its first zero byte.
    // After these four bytes each entry takes eight: tag and permissions as two bytes each, low
    // byte first, then four for the id. Only the low bytes are filled in, so tags and permissions
    // must stay below 256.
    std::string out{'\x02', '\0', '\0', '\0'};
    for (auto [tag, perm] : entries) {
        out += {static_cast<char>(tag), '\0', static_cast<char>(perm), '\0', 0, 0, 0, 0};
    }
    return out;
}

// A permission digit is 4 for read plus 2 for write. A named user's entry does not count as group
// or others. Group entries count only as far as the mask allows: 4 under mask 4 is readable, 4
// under mask 0 is not. The entry for others is not masked. Bytes that are no ACL fall back to the
// mode, so "garbage" with 0644 reports read.
TEST(FileAccess, ModeBitsAndAccessLists) {
    constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                            kMask = 0x10, kOther = 0x20;
    struct Case {
        const char* what;
        std::string xattr;
        unsigned mode;
        bool read;
        bool write;
    };
    const Case cases[] = {
        {"0600", "", 0600, false, false},
        {"0640", "", 0640, true, false},
        {"0604", "", 0604, true, false},
        {"0620", "", 0620, false, true},
        // systemd's credentials: 0400 and read for the service's user, so the mode shows 0440.
        {"credential",
         acl({{kUserObj, 4}, {kUser, 4}, {kGroupObj, 0}, {kMask, 4}, {kOther, 0}}),
         0440,
         false,
         false},
        {"named group",
         acl({{kUserObj, 6}, {kGroupObj, 0}, {kGroup, 4}, {kMask, 4}, {kOther, 0}}),
         0640,
         true,
         false},
        {"group masked out",
         acl({{kUserObj, 6}, {kUser, 4}, {kGroupObj, 4}, {kMask, 0}, {kOther, 0}}),
         0600,
         false,
         false},
        {"others",
         acl({{kUserObj, 6}, {kUser, 4}, {kGroupObj, 0}, {kMask, 4}, {kOther, 4}}),
         0444,
         true,
         false},
        {"not an ACL", "garbage", 0644, true, false},
    };
    for (const auto& c : cases) {
        // An empty xattr marks the cases where only the mode is known.
        auto access =
            c.xattr.empty() ? FileAccess::from_mode(c.mode) : FileAccess::from_acl(c.xattr, c.mode);
        EXPECT_EQ(access.group_or_others_read, c.read) << c.what;
        EXPECT_EQ(access.group_or_others_write, c.write) << c.what;
    }
}

}  // namespace
}  // namespace velkor::http
