#pragma once

#include <optional>
#include <string>

namespace velkor::util {

/// The value of an environment variable when it is set and holds valid UTF-8 text (possibly
/// empty); nothing otherwise. Read afresh at every call.
std::optional<std::string> env_text(const char* name);

}  // namespace velkor::util
