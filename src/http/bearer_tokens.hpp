#pragma once

// The bearer tokens the API accepts, as read from the operator's token file.

#include <array>
#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::http {

/// The accepted tokens, kept only as SHA-256 digests: a presented token is hashed and compared
/// with every digest in constant time, so neither its bytes nor its length show in the timing.
class BearerTokens {
public:
    using Digest = std::array<unsigned char, 32>;

    /// The file's text: one token a line, optionally `name:token` (split at the first colon);
    /// blank lines and lines starting with `#` are skipped, spaces around a line ignored. At least
    /// one token; the error says which line is wrong, never quoting it.
    static boost::system::result<BearerTokens, std::string> parse(std::string_view text);

    /// The name of the token presented (empty for a token without one), or nothing when no
    /// accepted token matches.
    std::optional<std::string> match(std::string_view token) const;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string name;
        Digest digest;
    };
    std::vector<Entry> entries_;
};

/// The token of an `Authorization: Bearer <token>` field (the scheme in any case); nothing for
/// another scheme or an empty token.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace velkor::http
