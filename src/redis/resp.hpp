#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "redis/redis_error.hpp"

namespace velkor::redis {

struct RespValue;
using RespArray = std::vector<RespValue>;

struct SimpleString {
    std::string text;
    bool operator==(const SimpleString&) const = default;
};
struct ErrorReply {
    std::string text;
    bool operator==(const ErrorReply&) const = default;
};
struct BulkString {
    std::string bytes;
    bool operator==(const BulkString&) const = default;
};
struct Nil {
    bool operator==(const Nil&) const = default;
};

/// One RESP2 reply.
struct RespValue {
    std::variant<SimpleString, ErrorReply, std::int64_t, BulkString, Nil, RespArray> value;
    bool operator==(const RespValue&) const = default;
};

namespace resp {

/// Incremental reply reader: feed bytes as they arrive, take whole replies out. Wraps the
/// hiredis reader; no I/O.
class Parser {
public:
    Parser();
    ~Parser();
    Parser(Parser&&) noexcept;
    Parser& operator=(Parser&&) noexcept;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    /// Adds bytes. A protocol error is reported by the next call to `next`.
    void feed(std::string_view bytes);

    /// The next complete reply, nothing when more bytes are needed, or a protocol error (after
    /// which the parser stays failed).
    RedisResult<std::optional<RespValue>> next();

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

}  // namespace resp

/// The shape of a reply as a word, for error messages.
std::string_view shape_name(const RespValue& v);

// Reading replies as the shapes the commands promise. An error reply becomes a
// `RedisError::Kind::Reply` with the server's text, any other surprise a `Kind::Type`.
RedisResult<std::int64_t> as_integer(RespValue v);
RedisResult<std::string> as_string(RespValue v);
RedisResult<std::optional<std::string>> as_optional_string(RespValue v);
RedisResult<std::vector<std::string>> as_string_list(RespValue v);
RedisResult<std::vector<std::optional<std::string>>> as_optional_string_list(RespValue v);
RedisResult<std::vector<std::pair<std::string, std::string>>> as_string_map(RespValue v);

using StringMap = std::vector<std::pair<std::string, std::string>>;

/// A reply read as `T`: the one table from the shapes the store asks for to the readers above.
template <class T>
RedisResult<T> read_as(RespValue v) {
    if constexpr (std::is_same_v<T, RespValue>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return as_integer(std::move(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return as_string(std::move(v));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return as_optional_string(std::move(v));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return as_string_list(std::move(v));
    } else if constexpr (std::is_same_v<T, std::vector<std::optional<std::string>>>) {
        return as_optional_string_list(std::move(v));
    } else if constexpr (std::is_same_v<T, StringMap>) {
        return as_string_map(std::move(v));
    } else {
        static_assert(sizeof(T) == 0, "no reader for this reply shape");
    }
}

}  // namespace velkor::redis
