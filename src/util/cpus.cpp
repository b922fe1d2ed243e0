/*
 * Counts the CPUs in the affinity mask, or the hardware's when that fails.
 */
#include "util/cpus.hpp"

#include <sched.h>

#include <thread>

namespace velkor::util {

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
    }
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown.
    return n == 0 ? 1 : n;
}

}  // namespace velkor::util
