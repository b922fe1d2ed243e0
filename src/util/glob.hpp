#pragma once

#include <string>
#include <string_view>

namespace velkor::util {

/// Text bound for a Redis KEYS or SCAN pattern, escaped so that "*", "?", "[", "]" and "\"
/// match only themselves.
std::string escape_glob(std::string_view text);

}  // namespace velkor::util
