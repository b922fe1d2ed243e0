#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

/// Appends one command, as an array of bulk strings, to `out`.
void encode(std::string& out, std::span<const std::string_view> args);
inline void encode(std::string& out, std::initializer_list<std::string_view> args) {
    encode(out, std::span<const std::string_view>(args.begin(), args.size()));
}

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

}  // namespace velkor::redis
