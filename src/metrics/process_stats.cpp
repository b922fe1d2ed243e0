/*
 * Gathers the process's CPU, memory, start-time and descriptor figures from /proc and system
 * calls. Each text file is read whole, then handed to a parser that works on the text alone and
 * gives nullopt when the fields it needs are missing or malformed. The reader at the end converts
 * kernel ticks and pages into seconds and bytes, leaving a figure at 0 when its source gives
 * nothing.
 */
#include "metrics/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace velkor::metrics {

namespace {

// The whole text must be one decimal number that fits 64 bits: "12x", "-1" and "" all give
// nullopt, as from_chars must succeed and stop exactly at the end.
std::optional<std::uint64_t> to_u64(std::string_view text) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

// Reads up to end of file instead of asking for a size, as /proc files report a size of 0. A file
// that cannot be opened gives an empty string, which both parsers answer with nullopt.
std::string read_file(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double count_open_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    double n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        if (entry->d_name[0] != '.') {
            n += 1;
        }
    }
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor was counted too
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view line) {
    auto close = line.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Fields after the name, numbered as in proc(5): 3 is the state.
    std::string_view rest = line.substr(close + 1);
    StatFields f;
    // The pid and the name are fields 1 and 2, so the first token after the parenthesis becomes 3
    // once the counter is raised.
    int field = 2;
    int seen = 0;
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        std::string_view token = rest.substr(0, end);
        rest.remove_prefix(token.size());
        ++field;
        std::uint64_t* slot = field == 14   ? &f.utime_ticks
                              : field == 15 ? &f.stime_ticks
                              : field == 22 ? &f.start_ticks
                              : field == 23 ? &f.vsize_bytes
                              : field == 24 ? &f.rss_pages
                                            : nullptr;
        if (slot == nullptr) {
            continue;
        }
        auto value = to_u64(token);
        if (!value) {
            return std::nullopt;
        }
        *slot = *value;
        // Field 24 is the fifth and last one wanted, so later fields are never parsed. A line that
        // ends sooner falls through to nullopt.
        if (++seen == 5) {
            return f;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
    std::size_t pos = 0;
    while (pos < proc_stat.size()) {
        auto end = proc_stat.find('\n', pos);
        // On a last line without a newline `end` is npos, and substr cuts the huge count down to
        // what is left.
        std::string_view line = proc_stat.substr(pos, end - pos);
        if (line.starts_with("btime ")) {
            line.remove_prefix(6);
            return to_u64(line.substr(0, line.find_first_of(" \r")));
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

ProcessStats read_process_stats() {
    ProcessStats s;
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    static const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // sysconf gives -1 on failure, so this check also keeps the divisions below meaningful.
    if (auto f = parse_stat(read_file("/proc/self/stat")); f && ticks > 0) {
        // With 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
        s.cpu_seconds = static_cast<double>(f->utime_ticks + f->stime_ticks) / ticks;
        s.resident_bytes = static_cast<double>(f->rss_pages) * page;
        s.virtual_bytes = static_cast<double>(f->vsize_bytes);
        // The boot time does not change while the process runs.
        static const std::optional<std::uint64_t> boot = parse_boot_time(read_file("/proc/stat"));
        if (boot) {
            // Ticks since boot become an epoch time: boot at 1000 plus 500 ticks at 100 a second
            // gives 1005.
            s.start_time_seconds =
                static_cast<double>(*boot) + static_cast<double>(f->start_ticks) / ticks;
        }
    }
    s.open_fds = count_open_fds();
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        s.max_fds = static_cast<double>(lim.rlim_cur);
    }
    return s;
}

}  // namespace velkor::metrics
