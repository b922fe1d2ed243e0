/*
 * Turns the token file's text into digests and checks presented tokens against them. A request's
 * Authorization field goes through bearer_token first, and the token it cuts out is hashed by
 * match with the same digest_of that parse used, so both sides compare like with like. Trimming
 * uses one set of blanks throughout.
 */
#include "http/bearer_tokens.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace velkor::http {

namespace {

// The carriage return is included so that files with CRLF line ends parse the same.
constexpr std::string_view kSpaces = " \t\r";

std::string_view trimmed(std::string_view s) {
    auto first = s.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = s.find_last_not_of(kSpaces);
    return s.substr(first, last - first + 1);
}

BearerTokens::Digest digest_of(std::string_view token) {
    BearerTokens::Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

boost::system::result<BearerTokens, std::string> BearerTokens::parse(std::string_view text) {
    BearerTokens tokens;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::string_view name;
        std::string_view token = line;
        // Only the first colon splits: "ci:a:b" gives the name "ci" and the token "a:b". A token
        // that itself contains a colon therefore needs a name, or at least a colon, before it.
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            name = trimmed(line.substr(0, colon));
            token = trimmed(line.substr(colon + 1));
        }
        if (token.empty()) {
            return fmt::format("line {} has a name but no token", line_number);
        }
        if (token.find_first_of(kSpaces) != std::string_view::npos) {
            return fmt::format("line {} holds a token with a space in it", line_number);
        }
        tokens.entries_.push_back({std::string(name), digest_of(token)});
    }
    if (tokens.entries_.empty()) {
        return std::string("it holds no token");
    }
    return tokens;
}

std::optional<std::string> BearerTokens::match(std::string_view token) const {
    const Digest presented = digest_of(token);
    // Every digest is compared, whichever matches, so the time taken does not say which did.
    const Entry* found = nullptr;
    for (const auto& entry : entries_) {
        bool same = CRYPTO_memcmp(entry.digest.data(), presented.data(), presented.size()) == 0;
        // With duplicate tokens the last entry wins, and its name is the one returned.
        found = same ? &entry : found;
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->name;
}

// The result is a view into the caller's text and must not outlive it. For "Bearer  abc" the first
// space is at 6, and trimming the rest drops the second one to leave "abc".
std::optional<std::string_view> bearer_token(std::string_view authorization) {
    authorization = trimmed(authorization);
    auto space = authorization.find(' ');
    if (space == std::string_view::npos ||
        !iequals_ascii(authorization.substr(0, space), "bearer")) {
        return std::nullopt;
    }
    auto token = trimmed(authorization.substr(space + 1));
    if (token.empty()) {
        return std::nullopt;
    }
    return token;
}

}  // namespace velkor::http
