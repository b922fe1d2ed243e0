#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redis/redis_error.hpp"

namespace velkor::redis {

/// A parsed `redis://[[user]:password@]host[:port][/db]` URL, or the same with `rediss://` for a
/// connection over TLS.
struct RedisUrl {
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 6379;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::int64_t db = 0;
    bool tls = false;

    bool operator==(const RedisUrl&) const = default;
};

RedisResult<RedisUrl> parse_redis_url(std::string_view url);

/// The URL with any password replaced by asterisks: everything between the scheme and the last
/// "@". A URL that parses keeps its user name; one that does not has its whole user part
/// replaced. Works on any text, so every URL that reaches a log line, a message or a file goes
/// through it.
std::string redact_url(std::string_view url);

}  // namespace velkor::redis
