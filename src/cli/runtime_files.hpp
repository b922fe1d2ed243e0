#pragma once

// The runtime directory through which `start`, `status` and `stop` find the background server:
// its pid file, its launch record and, by default, its log. These files are the only memory
// shared between two invocations of the command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/command_error.hpp"

namespace velkor::cli {

/// The launch record written beside the pid file. Members are written in declared order.
struct RuntimeMeta {
    std::uint32_t pid = 0;
    std::string address;           // the normalised health address
    std::vector<std::string> cmd;  // executable path, then the arguments, exactly as launched
    std::string log;
    std::uint64_t started_at = 0;  // seconds since the Unix epoch
    std::string redis_url;         // handed over in the environment; password masked here
    // The process's start time in clock ticks after boot (/proc/<pid>/stat): with the pid it
    // names one process, so a pid reused by another process is never taken for the server.
    // Records of older builds have none.
    std::optional<std::uint64_t> start_ticks;
    // What the health probe trusts for an https:// address: the CA given to `start`, else the
    // server's own certificate chain. Paths only, never a key or a token.
    std::optional<std::string> health_ca;
    std::optional<std::string> tls_cert;
};

/// `VELKOR_RUNTIME_DIR` as given, else `$XDG_RUNTIME_DIR/velkor`, else /tmp/velkor. A variable
/// that is not valid UTF-8 counts as unset. Read afresh at every call.
std::filesystem::path runtime_dir();
std::filesystem::path pid_file();
std::filesystem::path meta_file();
/// Where the background server logs when `start` is given no log file.
std::filesystem::path default_log_file();

/// The meta file's text: two-space indentation, one member and one array element per line,
/// no trailing line break.
std::string meta_text(const RuntimeMeta& meta);
/// A launch record from the meta file's text; nothing when it does not parse as one.
std::optional<RuntimeMeta> parse_meta(std::string_view text);

/// A pid file's content as a pid: decimal digits with an optional "+", white space around them
/// ignored. Nothing for anything else, and for 0 or a value that does not fit a positive pid_t
/// (signalling those would address a process group).
std::optional<std::uint32_t> parse_pid(std::string_view text);

/// Creates the runtime directory (mode 0700, missing parents with the default mode) unless it
/// exists, then checks it as `check_runtime_dir` does.
app::CliResult<void> ensure_runtime_dir();
/// Refuses a runtime directory that another user could have planted files in: a symbolic link,
/// not a directory, owned by someone else, or writable by group or others. A directory that does
/// not exist is fine (there is nothing in it to trust).
app::CliResult<void> check_runtime_dir();

/// Creates the runtime directory (see `ensure_runtime_dir`) and writes the pid file, then the
/// meta file. Runtime files are never opened through a symbolic link.
app::CliResult<void> write_runtime(const RuntimeMeta& meta);
/// The recorded pid; nothing when the file is missing or its content is not a usable pid
/// (a pid that would address a process group, such as 0, is not usable).
app::CliResult<std::optional<std::uint32_t>> read_pid();
/// The launch record when the meta file exists; nothing when it does not parse.
app::CliResult<std::optional<RuntimeMeta>> read_meta();
/// Removes the pid and meta files, ignoring every error. The log stays.
void cleanup_runtime();

/// True when `pid` names a live process (a zombie is not live). Never true for a pid that
/// would address a process group.
bool is_pid_running(std::uint32_t pid);

/// The start time of a live process in clock ticks after boot; nothing for a zombie or a pid
/// without a process.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

/// What the process a launch record names is, right now.
enum class RecordedProcess {
    /// The recorded server: alive, started at the recorded time (when the record has one), running
    /// the recorded executable (also once it was replaced or removed on disk) with `server` and
    /// exactly the recorded command line.
    Server,
    /// Alive and started at the recorded time, so the very process that was recorded, but its
    /// executable or command line differ from the record: it is left alone, never signalled,
    /// and its record is kept.
    Unconfirmed,
    /// No process, or another one that now holds the pid: the record is stale.
    Gone,
};

/// Identifies `meta.pid` by the record alone, never by the program that asks: a copy of the
/// binary elsewhere, or one an upgrade has replaced, sees the same server. A record without a
/// start time is the server only when its executable and command line match, and stale otherwise.
RecordedProcess identify_recorded(const RuntimeMeta& meta);
/// Sends the signal named `name` ("TERM", "KILL", ...) to `pid`. A process that is already
/// gone is success; a pid that would address a process group is refused.
app::CliResult<void> signal_pid(std::uint32_t pid, std::string_view name);

/// The whole file as text; a file that is not valid UTF-8 is an error, and so is a symbolic
/// link.
boost::system::result<std::string, std::error_code> read_text_file(
    const std::filesystem::path& path);

}  // namespace velkor::cli
