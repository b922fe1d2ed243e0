#pragma once

#include <cerrno>
#include <system_error>

namespace velkor::util {

/// The error of the system call that just failed, as an error code. Read it before anything else
/// that may set errno (logging, allocation).
inline std::error_code last_os_error() {
    return {errno, std::generic_category()};
}

}  // namespace velkor::util
