#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::metrics {

/// The process's own figures under their usual exporter names (`process_*`), read from /proc.
struct ProcessStats {
    double cpu_seconds = 0;         // user + system time
    double resident_bytes = 0;      // resident set size
    double virtual_bytes = 0;       // size of the address space
    double start_time_seconds = 0;  // since the Unix epoch
    double open_fds = 0;
    double max_fds = 0;  // the soft limit on open descriptors
};

/// The fields of a /proc/<pid>/stat line that the figures need, in the kernel's units.
struct StatFields {
    std::uint64_t utime_ticks = 0;
    std::uint64_t stime_ticks = 0;
    std::uint64_t start_ticks = 0;  // since boot
    std::uint64_t vsize_bytes = 0;
    std::uint64_t rss_pages = 0;
};

/// Reads a /proc/<pid>/stat line. The command name may hold spaces and parentheses, so the
/// fields are counted from its last closing parenthesis.
std::optional<StatFields> parse_stat(std::string_view line);

/// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

/// This process's figures now; fields that cannot be read stay 0.
ProcessStats read_process_stats();

}  // namespace velkor::metrics
