#pragma once

// Reading JSON text from outside: request bodies and values stored in Redis.

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_fields.hpp"

namespace velkor::models {

/// Nesting deeper than this is refused: writing such a value back out would recurse as deep.
inline constexpr int kMaxJsonDepth = 128;

/// A parsed document and the top-level member names it gave more than once (the document
/// itself keeps only the last of them).
struct ParsedJson {
    json value;
    std::vector<std::string> repeated;
};

/// Why a text is not JSON: the parser's detail.
struct SyntaxError {
    std::string detail;
};

boost::system::result<ParsedJson, SyntaxError> parse_json_text(std::string_view text);

/// A record read from stored text with the same rules as a request body; nothing when the text
/// is not JSON or does not fit the record.
template <Record T>
std::optional<T> read_record(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) {
        return std::nullopt;
    }
    auto record = decode_record<T>(parsed->value, parsed->repeated);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace velkor::models
