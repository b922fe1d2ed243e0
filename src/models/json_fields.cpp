/*
 * Words the details of decoding errors: one function names the value that was found, and two wrap
 * that name in a message with what was expected.
 */
#include "models/json_fields.hpp"

namespace velkor::models::detail {

std::string describe(const json& j) {
    switch (j.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", j.get<bool>());
        // Signed and unsigned integers are read through their own types, so values above the
        // signed maximum print correctly.
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", j.get<std::uint64_t>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", j.get<std::int64_t>());
        case json::value_t::number_float:
            // dump() keeps the JSON spelling, so 1.0 is shown as `1.0`.
            return fmt::format("floating point `{}`", j.dump());
        case json::value_t::string:
            return fmt::format("string {}", j.dump());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
        case json::value_t::discarded:
            return "value";
    }
    return "value";
}

DecodeError invalid_type(const json& j, std::string_view expected) {
    return DecodeError::because(
        fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

// For integers of the right kind but outside the member's range: 70000 for a u16 gives "invalid
// value: integer `70000`, expected u16".
DecodeError out_of_range(const json& j, std::string_view expected) {
    return DecodeError::because(
        fmt::format("invalid value: {}, expected {}", describe(j), expected));
}

}  // namespace velkor::models::detail
