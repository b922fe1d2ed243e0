#pragma once

// Reading JSON text from outside: request bodies and values stored in Redis.

#include <array>
#include <boost/system/result.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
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

/// A top-level member of a plain object (below): its name and the text of its value, a string's
/// characters or an integer's digits.
struct PlainMember {
    std::string_view name;
    std::string_view value;
    bool is_string = false;
};

struct PlainObject {
    static constexpr std::size_t kMaxMembers = 16;
    std::array<PlainMember, kMaxMembers> members;
    std::size_t size = 0;

    const PlainMember* find(std::string_view name) const;
};

/// The members of a text that is one flat object of plain members: names and string values of
/// printable ASCII without escapes, integer values of digits alone, no name twice, at most
/// `kMaxMembers`. Nothing for any other text, which is left to the full reader.
std::optional<PlainObject> scan_plain_object(std::string_view text);

namespace detail {

template <class M>
bool read_plain_value(const PlainMember& member, M& out) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (!member.is_string) {
            return false;
        }
        out.assign(member.value);
        return true;
    } else if constexpr (is_optional<M>::value) {
        typename M::value_type inner{};
        if (!read_plain_value(member, inner)) {
            return false;
        }
        out = std::move(inner);
        return true;
    } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
        if (member.is_string) {
            return false;
        }
        std::uint64_t v = 0;
        const char* end = member.value.data() + member.value.size();
        auto [stop, ec] = std::from_chars(member.value.data(), end, v);
        if (ec != std::errc{} || stop != end ||
            v > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) {
            return false;
        }
        out = static_cast<M>(v);
        return true;
    } else {
        return false;  // booleans, documents, lists and records are the full reader's
    }
}

}  // namespace detail

/// The record of a plain object, read without building a document. Nothing when the text is
/// not one, or when a member does not simply fit (a wrong type, a number out of range, a
/// required member missing): the full reader then answers, in its own words. Where this gives
/// a record, the full reader gives the same one.
template <Record T>
std::optional<T> read_plain_record(std::string_view text) {
    auto object = scan_plain_object(text);
    if (!object) {
        return std::nullopt;
    }
    constexpr auto table = json_fields(std::type_identity<T>{});
    T out{};
    bool fits = true;
    auto read_member = [&](const auto& m) {
        if (!fits) {
            return;
        }
        if (const PlainMember* found = object->find(m.name)) {
            fits = detail::read_plain_value(*found, out.*(m.field));
        } else {
            fits = m.presence != Presence::Required;
        }
    };
    std::apply([&](const auto&... m) { (read_member(m), ...); }, table);
    if (!fits) {
        return std::nullopt;
    }
    return out;
}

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
