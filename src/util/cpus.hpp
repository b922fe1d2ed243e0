#pragma once

#include <cstddef>

namespace velkor::util {

/// Logical CPUs this process may run on (its affinity mask, so a container's or taskset's limit
/// counts); at least 1.
std::size_t available_cpus();

}  // namespace velkor::util
