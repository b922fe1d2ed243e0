#pragma once

// The strict JSON reader and the ordered writer of request and response records.
//
// A record is a plain aggregate with a table beside it, found by argument-dependent lookup:
//
//     constexpr auto json_fields(std::type_identity<HeartbeatBody>) {
//         return std::tuple{required("entity_type", &HeartbeatBody::entity_type),
//                           optional("scope", &HeartbeatBody::scope)};
//     }
//
// Reading refuses a missing required member, a repeated member, a wrong type and a number out
// of range, ignores unknown members, and leaves an absent optional member at the value the
// aggregate's initializer gives it. Writing emits the members in table order.

#include <fmt/format.h>

#include <boost/system/result.hpp>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/json_writer.hpp"

namespace velkor::models {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

/// How a member of a record is read and written.
enum class Presence {
    Required,    // refused when absent
    Optional,    // absent keeps the default; written always (none as null)
    SkipIfNone,  // like Optional, but a none is left out when written
};

template <class T, class M>
struct Member {
    std::string_view name;
    M T::*field;
    Presence presence;
};

template <class T, class M>
constexpr Member<T, M> required(std::string_view name, M T::*field) {
    return {name, field, Presence::Required};
}
template <class T, class M>
constexpr Member<T, M> optional(std::string_view name, M T::*field) {
    return {name, field, Presence::Optional};
}
template <class T, class M>
constexpr Member<T, M> skip_if_none(std::string_view name, M T::*field) {
    return {name, field, Presence::SkipIfNone};
}

template <class T>
concept Record = requires {
    json_fields(std::type_identity<T>{});
};

/// Why a JSON value does not fit a record: the decoder's detail text. Built only through
/// `because`, so that a text can never be mistaken for an error.
class DecodeError {
public:
    DecodeError() = default;
    static DecodeError because(std::string detail) {
        DecodeError e;
        e.detail_ = std::move(detail);
        return e;
    }
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

template <class T>
using DecodeResult = boost::system::result<T, DecodeError>;

namespace detail {

/// "integer `5`", "string \"x\"", "map": the found value as the error detail names it.
std::string describe(const json& j);

DecodeError invalid_type(const json& j, std::string_view expected);
DecodeError out_of_range(const json& j, std::string_view expected);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
std::string_view expected_name() {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "u64";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "i64";
    } else {
        static_assert(sizeof(T) == 0, "unsupported integer member");
    }
}

template <class T>
DecodeResult<T> decode(const json& j);

template <Record T>
DecodeResult<T> decode_record(const json& j, std::span<const std::string> repeated);

template <class T>
DecodeResult<T> decode(const json& j) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) {
            return invalid_type(j, "a string");
        }
        return std::string(j.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) {
            return invalid_type(j, "a boolean");
        }
        return j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        // nlohmann's own conversion is a bare cast; ranges are checked here.
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return out_of_range(j, expected_name<T>());
            }
            return static_cast<T>(v);
        }
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                return out_of_range(j, expected_name<T>());
            }
            return static_cast<T>(v);
        }
        return invalid_type(j, expected_name<T>());
    } else if constexpr (std::is_same_v<T, json>) {
        return j;
    } else if constexpr (is_optional<T>::value) {
        if (j.is_null()) {
            return T{};
        }
        auto inner = decode<typename T::value_type>(j);
        if (!inner) {
            return inner.error();
        }
        return T{std::move(*inner)};
    } else if constexpr (is_vector<T>::value) {
        if (!j.is_array()) {
            return invalid_type(j, "a sequence");
        }
        T out;
        out.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            auto item = decode<typename T::value_type>(j[i]);
            if (!item) {
                return DecodeError::because(fmt::format("[{}]: {}", i, item.error().detail()));
            }
            out.push_back(std::move(*item));
        }
        return out;
    } else if constexpr (Record<T>) {
        return decode_record<T>(j, {});
    } else {
        static_assert(sizeof(T) == 0, "unsupported member type");
    }
}

inline bool contains(std::span<const std::string> names, std::string_view name) {
    for (const auto& n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

template <Record T>
DecodeResult<T> decode_record(const json& j, std::span<const std::string> repeated) {
    if (!j.is_object()) {
        return invalid_type(j, "a JSON object");
    }
    constexpr auto table = json_fields(std::type_identity<T>{});
    std::optional<DecodeError> failure;

    auto check_repeated = [&](const auto& m) {
        if (!failure && contains(repeated, m.name)) {
            failure = DecodeError::because(fmt::format("duplicate field `{}`", m.name));
        }
    };
    std::apply([&](const auto&... m) { (check_repeated(m), ...); }, table);
    if (failure) {
        return *failure;
    }

    T out{};
    auto read_member = [&](const auto& m) {
        if (failure) {
            return;
        }
        auto it = j.find(m.name);
        if (it == j.end()) {
            return;
        }
        using M = std::remove_cvref_t<decltype(out.*(m.field))>;
        auto value = decode<M>(*it);
        if (!value) {
            failure = DecodeError::because(fmt::format("{}: {}", m.name, value.error().detail()));
            return;
        }
        out.*(m.field) = std::move(*value);
    };
    std::apply([&](const auto&... m) { (read_member(m), ...); }, table);
    if (failure) {
        return *failure;
    }

    auto check_present = [&](const auto& m) {
        if (!failure && m.presence == Presence::Required && !j.contains(m.name)) {
            failure = DecodeError::because(fmt::format("missing field `{}`", m.name));
        }
    };
    std::apply([&](const auto&... m) { (check_present(m), ...); }, table);
    if (failure) {
        return *failure;
    }
    return out;
}

}  // namespace detail

/// Reads a record from an already parsed document. `repeated` names the top-level members that
/// the document gave more than once.
template <Record T>
DecodeResult<T> decode_record(const json& j, std::span<const std::string> repeated = {}) {
    return detail::decode_record<T>(j, repeated);
}

namespace detail {

/// Calls `f(name, field)` for every member a record writes, in table order: all of them but an
/// empty `skip_if_none` one.
template <Record T, class F>
void for_each_written_member(const T& value, F&& f) {
    constexpr auto table = json_fields(std::type_identity<T>{});
    auto visit = [&](const auto& m) {
        const auto& field = value.*(m.field);
        if constexpr (is_optional<std::remove_cvref_t<decltype(field)>>::value) {
            if (m.presence == Presence::SkipIfNone && !field) {
                return;
            }
        }
        f(m.name, field);
    };
    std::apply([&](const auto&... m) { (visit(m), ...); }, table);
}

}  // namespace detail

/// Writes a value the way records are written: records as objects in table order, free-form
/// values with their members sorted by name.
template <class T>
ordered_json to_json(const T& value) {
    if constexpr (std::is_same_v<T, json>) {
        return ordered_json(value);
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? to_json(*value) : ordered_json(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        ordered_json arr = ordered_json::array();
        for (const auto& item : value) {
            arr.push_back(to_json(item));
        }
        return arr;
    } else if constexpr (Record<T>) {
        ordered_json obj = ordered_json::object();
        detail::for_each_written_member(value, [&](std::string_view name, const auto& field) {
            obj[std::string(name)] = to_json(field);
        });
        return obj;
    } else {
        return ordered_json(value);
    }
}

/// Compact JSON text. Strings that are not valid UTF-8 (they can only come from stored data)
/// are written with replacement characters rather than failing the answer.
/// Numbers that are not integers come out in their shortest round-trip form.
inline std::string dump_compact(const ordered_json& j) {
    return compact_text(j);
}
inline std::string dump_compact(const json& j) {
    return compact_text(j);
}

/// Appends the text `dump_compact(to_json(value))` would give, without building the document
/// first: answers are written straight from their records.
template <class T>
void append_json(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, json>) {
        out += compact_text(value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) {
            append_json(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_json(out, item);
        }
        out.push_back(']');
    } else if constexpr (Record<T>) {
        out.push_back('{');
        bool first = true;
        detail::for_each_written_member(value, [&](std::string_view name, const auto& field) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write_json_string(out, name);
            out.push_back(':');
            append_json(out, field);
        });
        out.push_back('}');
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_json_string(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else {
        out += dump_compact(to_json(value));
    }
}

template <class T>
std::string to_json_text(const T& value) {
    std::string out;
    out.reserve(256);  // most answers fit: one allocation instead of a few growths
    append_json(out, value);
    return out;
}

}  // namespace velkor::models
