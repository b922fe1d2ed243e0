/*
 * Keeps the on-disk record of one background server and decides whether a live process is still
 * the one recorded. Writing runs through ensure_runtime_dir, which ends in check_runtime_dir, and
 * then stores the pid file and the meta file; reading goes back through read_text_file into
 * parse_pid and parse_meta. The process side reads /proc and compares start ticks, executable link
 * and command line with the record in identify_recorded. The read functions do not check the
 * directory, and signal_pid checks only the pid's range and the signal's name, so a caller has to
 * run check_runtime_dir and identify_recorded before it relies on either.
 */
#include "cli/runtime_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "models/json_fields.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

// The type_identity parameter carries no data: it selects this overload for RuntimeMeta and makes
// velkor::cli a namespace that argument-dependent lookup searches. The keys are the file format
// shared by separate invocations, so renaming one affects records already on disk.
constexpr auto json_fields(std::type_identity<RuntimeMeta>) {
    return std::tuple{models::required("pid", &RuntimeMeta::pid),
                      models::required("address", &RuntimeMeta::address),
                      models::required("cmd", &RuntimeMeta::cmd),
                      models::required("log", &RuntimeMeta::log),
                      models::required("started_at", &RuntimeMeta::started_at),
                      models::required("redis_url", &RuntimeMeta::redis_url),
                      models::skip_if_none("start_ticks", &RuntimeMeta::start_ticks),
                      models::skip_if_none("health_ca", &RuntimeMeta::health_ca),
                      models::skip_if_none("tls_cert", &RuntimeMeta::tls_cert)};
}

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// A pid above this is negative as pid_t, and kill() reads a negative pid as a process group.
bool is_single_process(std::uint32_t pid) {
    // 0 is refused too, because kill() takes it as the caller's own process group. 2147483647 is
    // the largest pid that passes.
    return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// Matches bare, upper-case names exactly: "TERM" is found, while "SIGTERM" and "term" give
// nothing.
std::optional<int> signal_number(std::string_view name) {
    struct Named {
        std::string_view name;
        int number;
    };
    static constexpr Named kSignals[] = {
        {"HUP", SIGHUP},
        {"INT", SIGINT},
        {"QUIT", SIGQUIT},
        {"KILL", SIGKILL},
        {"USR1", SIGUSR1},
        {"USR2", SIGUSR2},
        {"TERM", SIGTERM},
        {"CONT", SIGCONT},
        {"STOP", SIGSTOP},
    };
    for (const auto& s : kSignals) {
        if (s.name == name) {
            return s.number;
        }
    }
    return std::nullopt;
}

// Reads until end of file rather than by size, since /proc files report a size of 0. A process
// that does not exist gives an empty string, not an error, so callers must treat empty text as "no
// answer".
std::string read_proc_file(std::uint32_t pid, std::string_view name) {
    std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fields of /proc/<pid>/stat behind "pid (comm)": the name may hold spaces and
// parentheses, so they start after the last ')'. The first one (the state) is field 3.
std::vector<std::string_view> stat_fields_from_state(std::string_view stat) {
    // For "42 (a) b) S 1 42" the last ')' is the one after "b", which leaves "S", "1" and "42".
    // The views point into the caller's text, which has to outlive them.
    std::vector<std::string_view> fields;
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return fields;
    }
    std::string_view rest = stat.substr(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return fields;
}

// kill(pid, 0) also succeeds for a zombie: a process that has exited but whose parent has not
// collected it yet. Without a reaping init (containers) that can last, so it counts as dead.
bool is_zombie(std::uint32_t pid) {
    const std::string stat = read_proc_file(pid, "stat");  // the fields point into it
    auto fields = stat_fields_from_state(stat);
    // When stat cannot be read there are no fields and the answer is false, which leaves
    // is_pid_running with the result of kill() alone.
    return !fields.empty() && (fields[0] == "Z" || fields[0] == "X");
}

// Creates or truncates `path` (0666 filtered by the umask) and writes `text`.
app::CliResult<void> write_text_file(const fs::path& path, std::string_view text) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the truncation
    // cannot hit a file elsewhere.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return app::file_error("create", path, util::last_os_error());
    }
    std::size_t written = 0;
    // write() may accept fewer bytes than offered, so each round continues at `written`. Empty
    // text skips the loop and leaves an empty file.
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 sets no errno and makes no progress, so it is reported as an I/O error
        // instead of being retried forever.
        if (n <= 0) {
            // Taken before close(), which may overwrite errno.
            auto ec = n < 0 ? util::last_os_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return app::file_error("write", path, ec);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here counts as a write
    // error.
    if (::close(fd) != 0) {
        return app::file_error("write", path, util::last_os_error());
    }
    return {};
}

// The runtime directory as a path that names it on its own: "." for the empty path, and no
// trailing separator (which would make the last component look empty).
fs::path runtime_dir_to_check() {
    fs::path dir = runtime_dir();
    if (dir.empty()) {
        return ".";
    }
    // "/run/velkor/" has an empty last component and becomes "/run/velkor"; "/" stays as it is.
    // With the slash left on, lstat() would follow a symbolic link and check_runtime_dir would see
    // its target instead.
    if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
        dir = dir.parent_path();
    }
    return dir;
}

app::CommandError unsafe_dir(const fs::path& dir, std::string_view why) {
    return app::command_error(
        fmt::format("refusing to use the runtime directory {}: {}", dir.string(), why));
}

}  // namespace

app::CliResult<void> check_runtime_dir() {
    fs::path dir = runtime_dir_to_check();
    struct stat st {};
    // lstat() describes the link itself; with stat() the symbolic link test below could never
    // hold.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return app::file_error("inspect", dir, util::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) {
        return unsafe_dir(dir, "it is a symbolic link");
    }
    if (!S_ISDIR(st.st_mode)) {
        return unsafe_dir(dir, "it is not a directory");
    }
    if (st.st_uid != ::geteuid()) {
        return unsafe_dir(
            dir,
            fmt::format(
                "it is owned by uid {}, not by the current user (uid {})", st.st_uid, ::geteuid()));
    }
    // Write permission on a directory is enough to replace the files in it, whoever owns them.
    // Only the write bits count: mode 0755 passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unsafe_dir(
            dir,
            fmt::format("it is writable by group or others (mode {:04o}); run chmod 700 on it",
                        st.st_mode & 07777));
    }
    return {};
}

app::CliResult<void> ensure_runtime_dir() {
    fs::path dir = runtime_dir_to_check();
    // A single relative component such as "velkor" has no parent to create.
    if (dir.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (ec) {
            return app::file_error("create", dir.parent_path(), ec);
        }
    }
    // Only the runtime directory itself is private: the files in it decide what `stop` signals.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return app::file_error("create", dir, util::last_os_error());
    }
    // EEXIST is also what mkdir() reports for a file, a link or another user's directory at this
    // path, so the check has to come after it.
    return check_runtime_dir();
}

// Invocations find each other's files only when these variables resolve to the same directory for
// both.
fs::path runtime_dir() {
    if (auto dir = util::env_text("VELKOR_RUNTIME_DIR")) {
        return fs::path(*dir);
    }
    if (auto xdg = util::env_text("XDG_RUNTIME_DIR")) {
        return fs::path(*xdg) / "velkor";
    }
    return fs::path("/tmp/velkor");
}

fs::path pid_file() {
    return runtime_dir() / "velkor.pid";
}

fs::path meta_file() {
    return runtime_dir() / "velkor.meta.json";
}

fs::path default_log_file() {
    return runtime_dir() / "velkor.log";
}

std::string meta_text(const RuntimeMeta& meta) {
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw.
    return models::to_json(meta).dump(
        2, ' ', false, models::ordered_json::error_handler_t::replace);
}

std::optional<RuntimeMeta> parse_meta(std::string_view text) {
    // The last argument turns exceptions off: malformed or empty text yields a discarded value
    // instead.
    auto doc = models::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    auto meta = models::decode_record<RuntimeMeta>(doc);
    if (!meta) {
        return std::nullopt;
    }
    return std::move(*meta);
}

// " +4321\n" is trimmed to "+4321", loses its sign and gives 4321.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Refuses a lone "+", "-5", "++5" and "12a" before any conversion.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // "4294967296" overflows the 32-bit value and fails in from_chars; "3000000000" fits it but is
    // refused by is_single_process.
    if (ec != std::errc{} || end != text.data() + text.size() || !is_single_process(pid)) {
        return std::nullopt;
    }
    return pid;
}

boost::system::result<std::string, std::error_code> read_text_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return util::last_os_error();
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            auto ec = util::last_os_error();
            ::close(fd);
            return ec;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked only once the whole file is in, because a multi-byte character may be split across
    // two reads.
    if (!util::is_valid_utf8(text)) {
        return std::make_error_code(std::errc::illegal_byte_sequence);
    }
    return text;
}

// Nothing is rolled back: when the meta file fails, the new pid file stays until cleanup_runtime
// or a later write.
app::CliResult<void> write_runtime(const RuntimeMeta& meta) {
    if (auto dir = ensure_runtime_dir(); !dir) {
        return dir.error();
    }
    auto pid = write_text_file(pid_file(), std::to_string(meta.pid));
    if (!pid) {
        return pid.error();
    }
    return write_text_file(meta_file(), meta_text(meta));
}

app::CliResult<std::optional<std::uint32_t>> read_pid() {
    fs::path path = pid_file();
    struct stat st {};
    // lstat() also succeeds for a dangling symbolic link, so the link reaches read_text_file and
    // is reported as an error rather than as a missing file.
    if (::lstat(path.c_str(), &st) != 0) {
        return std::optional<std::uint32_t>();
    }
    auto text = read_text_file(path);
    if (!text) {
        return app::file_error("read", path, text.error());
    }
    return parse_pid(*text);
}

// As in read_pid, an empty optional stands for both a missing file and content that does not
// parse, while a file that cannot be read is an error.
app::CliResult<std::optional<RuntimeMeta>> read_meta() {
    fs::path path = meta_file();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::optional<RuntimeMeta>();
    }
    auto text = read_text_file(path);
    if (!text) {
        return app::file_error("read", path, text.error());
    }
    return parse_meta(*text);
}

void cleanup_runtime() {
    // The error_code overloads do not throw, so the meta file is attempted even when removing the
    // pid file fails.
    std::error_code ec;
    fs::remove(pid_file(), ec);
    fs::remove(meta_file(), ec);
}

bool is_pid_running(std::uint32_t pid) {
    if (!is_single_process(pid)) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 && !is_zombie(pid);
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
    if (!is_single_process(pid)) {
        return std::nullopt;
    }
    // Kept in a named variable because the fields are views into it. For a pid without a process
    // it is empty, and the size test below then gives nothing.
    auto stat = read_proc_file(pid, "stat");
    auto fields = stat_fields_from_state(stat);
    // Field 22 of the file, the 20th from the state on.
    constexpr std::size_t kStartTime = 22 - 3;
    // A zombie (Z) or a process being torn down (X) has ended.
    if (fields.size() <= kStartTime || fields[0] == "Z" || fields[0] == "X") {
        return std::nullopt;
    }
    std::uint64_t ticks = 0;
    auto text = fields[kStartTime];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return ticks;
}

// Start time comes first because it decides what a later mismatch means. With 5000 recorded, a
// process started at 7200 is Gone, while one started at 5000 with another command line is
// Unconfirmed; without a recorded time that second case is Gone as well.
RecordedProcess identify_recorded(const RuntimeMeta& meta) {
    auto started = process_start_ticks(meta.pid);
    if (!started || (meta.start_ticks && *started != *meta.start_ticks)) {
        return RecordedProcess::Gone;
    }
    // With a matching start time the pid is the recorded process whatever else has changed;
    // without one, only a full match tells the server from a process that reused its pid.
    const auto mismatch = meta.start_ticks ? RecordedProcess::Unconfirmed : RecordedProcess::Gone;
    // Also guards the use of cmd[0] below.
    if (meta.cmd.size() < 2 || meta.cmd[1] != "server") {
        return mismatch;
    }
    std::error_code ec;
    std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", meta.pid), ec).string();
    // A binary replaced or removed on disk since the launch still is the same program.
    if (ec || (exe != meta.cmd[0] && exe != meta.cmd[0] + " (deleted)")) {
        return mismatch;
    }
    std::string cmdline = read_proc_file(meta.pid, "cmdline");
    std::vector<std::string> args;
    // Arguments end in a NUL byte: "/opt/velkor\0server\0" gives "/opt/velkor" and "server", then
    // `at` reaches the size, 19, and no empty argument is added. An empty argument in the middle
    // is kept, so positions still match the record.
    for (std::size_t at = 0; at < cmdline.size();) {
        auto end = cmdline.find('\0', at);
        if (end == std::string::npos) {
            end = cmdline.size();
        }
        args.emplace_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    if (args != meta.cmd) {
        return mismatch;
    }
    // The same start time once more: the pid cannot have passed to another process in between.
    return process_start_ticks(meta.pid) == started ? RecordedProcess::Server
                                                    : RecordedProcess::Gone;
}

app::CliResult<void> signal_pid(std::uint32_t pid, std::string_view name) {
    if (!is_single_process(pid)) {
        return app::command_error(fmt::format("refusing to signal pid {}", pid));
    }
    auto number = signal_number(name);
    if (!number) {
        return app::command_error(fmt::format("unknown signal {}", name));
    }
    // The range check above keeps this cast from turning the pid negative.
    if (::kill(static_cast<pid_t>(pid), *number) == 0) {
        return {};
    }
    // The process may have ended between the caller's check and the signal.
    if (is_pid_running(pid)) {
        return app::command_error(fmt::format("failed to send SIG{} to pid {}", name, pid));
    }
    return {};
}

}  // namespace velkor::cli
