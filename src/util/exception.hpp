#pragma once

#include <exception>
#include <string>

namespace velkor::util {

/// What an escaped exception says, for a log line or an error message: its what() text, or a
/// fixed phrase when it is not a std::exception. `e` must not be null.
std::string describe_exception(const std::exception_ptr& e);

}  // namespace velkor::util
