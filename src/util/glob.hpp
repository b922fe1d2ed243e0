#pragma once

#include <string>
#include <string_view>

namespace velkor::util {

/// Text bound for a Redis KEYS or SCAN pattern, escaped so that "*", "?", "[", "]" and "\"
/// match only themselves.
std::string escape_glob(std::string_view text);

/// What every key matching the Redis glob `pattern` starts with: its characters up to the first
/// "*", "?" or "[", escapes undone.
std::string literal_prefix(std::string_view pattern);

}  // namespace velkor::util
