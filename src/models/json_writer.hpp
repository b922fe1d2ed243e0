#pragma once

// Compact JSON text whose numbers read back exactly as they were.
//
// The stock writer formats doubles with Grisu2, which now and then writes one digit more than
// needed (-3.556169393814842e-26 comes out as -3.5561693938148423e-26). Free-form values must
// come back in the shortest form, so values holding doubles are written here; everything else
// keeps the stock writer's layout.

#include <nlohmann/json.hpp>
#include <string>

namespace velkor::models {

/// The shortest decimal text that reads back to `value`, laid out as the stock writer lays
/// numbers out: "1.0", "0.0001", "1e-05", "1e+20". Non-finite values are "null".
std::string shortest_double_text(double value);

/// Appends `text` as a JSON string the way the stock writer writes it: UTF-8 kept, `"` and `\`
/// escaped, control characters as `\b \f \n \r \t` or `\u00xx`, bytes that are not UTF-8
/// replaced.
void write_json_string(std::string& out, std::string_view text);

/// Compact text (no whitespace, members in the value's own order). Strings that are not valid
/// UTF-8 get replacement characters instead of failing.
std::string compact_text(const nlohmann::json& j);
std::string compact_text(const nlohmann::ordered_json& j);

}  // namespace velkor::models
