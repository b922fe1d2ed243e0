#include "http/api_security.hpp"

#include <gtest/gtest.h>

#include "http/bearer_tokens.hpp"

namespace velkor::http {
namespace {

TEST(BearerTokens, FileFormat) {
    auto tokens = BearerTokens::parse("# tools\n\n  ci:abc123  \r\nplain-token\nweird:na:me\n");
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(tokens->size(), 3U);
    EXPECT_EQ(tokens->match("abc123"), "ci");
    EXPECT_EQ(tokens->match("plain-token"), "");
    // Split at the first colon: the rest is the token.
    EXPECT_EQ(tokens->match("na:me"), "weird");
    for (const char* wrong : {"", "abc12", "abc1234", "abc124", "ci:abc123", "Plain-token"}) {
        EXPECT_FALSE(tokens->match(wrong)) << wrong;
    }
}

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

TEST(BearerTokens, AuthorizationField) {
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("bearer   abc "), "abc");
    EXPECT_EQ(bearer_token("BEARER abc"), "abc");
    for (const char* none : {"", "Bearer", "Bearer ", "Basic abc", "Bearerabc", "abc"}) {
        EXPECT_FALSE(bearer_token(none)) << none;
    }
}

TEST(Admit, EveryRouteButTheRootNeedsWhatIsConfigured) {
    SecurityConfig both;
    both.client_certificates = true;
    both.tokens = *BearerTokens::parse("ci:abc\n");
    const ClientCertificate verified{true, "agent"};
    const ClientCertificate none;
    struct Case {
        Method method;
        const char* path;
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
        EXPECT_EQ(verdict.allowed, std::string_view(c.refusal).empty()) << c.path;
        EXPECT_EQ(verdict.refusal, c.refusal) << c.path << " " << c.authorization;
    }
    EXPECT_EQ(admit(both, verified, Method::Post, "/register", "Bearer abc").token_name, "ci");
    EXPECT_TRUE(admit(SecurityConfig{}, none, Method::Post, "/register", "").allowed);
}

}  // namespace
}  // namespace velkor::http
