/*
 * Turns a Redis URL into its parts and makes a printable form of one that hides the password. The
 * parser cuts from the outside in: scheme, authority, user part, host and port, then the database
 * number, and the first bad part ends it with an error of kind `Url`. Parts the URL leaves out
 * keep the defaults of `RedisUrl`. `redact_url` runs the same parser to learn whether the user
 * name can be shown.
 */
#include "redis/redis_url.hpp"

#include <boost/throw_exception.hpp>
#include <charconv>
#include <stdexcept>

#include "util/text.hpp"

namespace velkor::redis {

namespace {

// The reasons passed in are fixed texts that never quote the URL, so a password in it does not
// reach the message.
RedisError url_error(std::string reason) {
    return {RedisError::Kind::Url, "invalid Redis URL: " + std::move(reason)};
}

// Decodes %XX escapes, or returns nothing when one is cut short or not hexadecimal. "%41" gives 4
// * 16 + 1 = 65, the letter "A"; a "+" stays a plus.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) {
            return std::nullopt;
        }
        int hi = util::hex_digit_value(s[i + 1]);
        int lo = util::hex_digit_value(s[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Accepts a number only when it fills the whole text: "63x" stops at the "x" and fails, as does a
// value too large for `Int`. `out` may have been written even when the result is false.
template <class Int>
bool parse_decimal(std::string_view s, Int& out) {
    if (s.empty()) {
        return false;
    }
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && ptr == s.data() + s.size();
}

}  // namespace

// `boost::system::result` calls this when `value()` is asked of a failed result; only the message
// survives in the exception, not the kind.
void throw_exception_from_error(const RedisError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.message), loc);
}

RedisResult<RedisUrl> parse_redis_url(std::string_view url) {
    constexpr std::string_view kPlain = "redis://";
    constexpr std::string_view kTls = "rediss://";
    if (url.empty()) {
        return url_error("empty URL");
    }
    RedisUrl parsed;
    std::string_view rest;
    if (util::iequals(url.substr(0, kPlain.size()), kPlain)) {
        rest = url.substr(kPlain.size());
    } else if (util::iequals(url.substr(0, kTls.size()), kTls)) {
        rest = url.substr(kTls.size());
        parsed.tls = true;
    } else {
        return url_error("unsupported scheme (expected redis:// or rediss://)");
    }
    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    // The last "@" ends the user part, so a raw "@" in a password is accepted. A raw "/", "?" or
    // "#" is not: it has already ended the authority and must be percent-encoded.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // Split at the first colon and before decoding, so a password may hold colons and an
        // encoded one in the user name does not split it. ":pw@" leaves the user name unset.
        auto colon = userinfo.find(':');
        auto user = percent_decode(userinfo.substr(0, colon));
        if (!user) {
            return url_error("bad percent-encoding in the user name");
        }
        if (!user->empty()) {
            parsed.username = std::move(*user);
        }
        if (colon != std::string_view::npos) {
            auto password = percent_decode(userinfo.substr(colon + 1));
            if (!password) {
                return url_error("bad percent-encoding in the password");
            }
            if (!password->empty()) {
                parsed.password = std::move(*password);
            }
        }
    }

    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return url_error("unterminated IPv6 address");
        }
        // For "[::1]:6380" the bracket closes at index 4, so the host is the three characters
        // "::1" and ":6380" is left for the port.
        parsed.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) {
                return url_error("unexpected text after the IPv6 address");
            }
            port_text = after.substr(1);
            if (port_text.empty()) {
                return url_error("empty port");
            }
        }
    } else {
        // An IPv6 address without brackets is cut at its first colon: "::1" yields an empty host,
        // or here a bad port ":1", and is refused either way.
        auto colon = authority.find(':');
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) {
                return url_error("empty port");
            }
        }
    }
    if (parsed.host.empty()) {
        return url_error("empty host");
    }
    if (!port_text.empty() && !parse_decimal(port_text, parsed.port)) {
        return url_error("invalid port number");
    }

    // The database number is the first path segment; a query or fragment is ignored.
    std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    // A bare "/" keeps the default database. "/3/" loses one trailing slash and gives 3, while
    // "/3/x" fails as a number.
    if (path.size() > 1) {
        std::string_view db = path.substr(1);
        if (db.ends_with('/')) {
            db.remove_suffix(1);
        }
        if (!parse_decimal(db, parsed.db) || parsed.db < 0) {
            return url_error("invalid database number");
        }
    }
    return parsed;
}

std::string redact_url(std::string_view url) {
    // The user part ends at the last "@": a password may hold "/", "?", "#" or "@" itself, so
    // ending it at the first of those would print the rest of the password.
    auto scheme_end = url.find("://");
    std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::string(url);
    }
    std::string_view userinfo = url.substr(start, at - start);
    std::string out(url.substr(0, start));
    // Only where the parser reads the same user part is the user name known to be just that;
    // anything else is hidden whole.
    if (scheme_end != std::string_view::npos &&
        userinfo.find_first_of("/?#") == std::string_view::npos && parse_redis_url(url)) {
        auto colon = userinfo.find(':');
        if (colon == std::string_view::npos || colon + 1 == userinfo.size()) {
            return std::string(url);  // a user name alone, or an empty password
        }
        out += userinfo.substr(0, colon + 1);
    }
    out += "***";
    out += url.substr(at);
    return out;
}

}  // namespace velkor::redis
