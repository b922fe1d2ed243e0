#pragma once

// Optional values in log lines, shown so that "absent" and "empty" differ:
// None, Some("mlx5_0"), Some(1).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::log {

/// A string in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

std::string debug_option(const std::optional<std::string>& value);
std::string debug_option(const std::optional<std::uint32_t>& value);

}  // namespace velkor::log
