#include "cli/process_control.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/child_process.hpp"
#include "cli/health_probe.hpp"
#include "cli/runtime_files.hpp"
#include "redis/redis_url.hpp"
#include "util/env.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kStartProbeTimeout{800};
constexpr milliseconds kStatusProbeTimeout{1500};
constexpr milliseconds kPollInterval{200};
constexpr std::size_t kRecentLogLines = 80;
constexpr std::string_view kDefaultStatusAddress = "http://127.0.0.1:3000";

// Seconds as a double, so that a huge --wait or --timeout cannot overflow a clock duration.
class Deadline {
public:
    explicit Deadline(double seconds) : start_(Clock::now()), seconds_(seconds) {}
    bool passed() const {
        return std::chrono::duration<double>(Clock::now() - start_).count() >= seconds_;
    }

private:
    Clock::time_point start_;
    double seconds_;
};

/// Where the new server is reached and what `start` reports about it.
struct Target {
    std::string access_host;
    std::string health_address;
    std::string display_address;
    ProbeTrust trust;
};

struct Launched {
    std::uint32_t pid = 0;
    fs::path log_path;
    std::uint64_t log_offset = 0;
};

// What the runtime files name. `process` is `Server` only when the meta file proves that the pid
// is, right now, the server this runtime directory launched, and `Unconfirmed` when it is the
// recorded process but no longer looks as recorded; a pid without a usable record is stale, even
// when some process holds it.
struct Recorded {
    std::optional<std::uint32_t> pid;
    std::optional<RuntimeMeta> meta;
    RecordedProcess process = RecordedProcess::Gone;
};

// The note for a recorded process that is alive but no longer matches its record.
std::string unconfirmed_note(std::uint32_t pid) {
    return fmt::format(
        "pid {} is the recorded process, but its executable or command line no longer match the "
        "launch record; it is left alone",
        pid);
}

app::CliResult<Recorded> read_recorded() {
    auto meta = read_meta();
    if (!meta) {
        return meta.error();
    }
    auto pid = read_pid();
    if (!pid) {
        return pid.error();
    }
    Recorded r{*pid, std::move(*meta)};
    if (r.pid && r.meta && r.meta->pid == *r.pid) {
        r.process = identify_recorded(*r.meta);
    }
    return r;
}

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

// The recorded server held by a pid file descriptor once it is proven ours, so that no signal
// can reach another process that takes over its pid later. Kernels without pidfd fall back to
// the pid.
class ServerHandle {
public:
    static std::optional<ServerHandle> open(const RuntimeMeta& meta) {
        UniqueFd fd(pidfd_open(static_cast<pid_t>(meta.pid)));
        // Proven after the descriptor exists: it then names the process that was checked. The
        // start time is the one seen, which a record of an older build does not hold.
        auto started = process_start_ticks(meta.pid);
        if (!started || identify_recorded(meta) != RecordedProcess::Server ||
            process_start_ticks(meta.pid) != started) {
            return std::nullopt;
        }
        return ServerHandle(meta.pid, *started, std::move(fd));
    }

    bool exited() const {
        // The descriptor is readable once the process has ended; until the kernel has torn it
        // down, /proc may still show it, and a stopped server is one that is gone from there.
        if (fd_.valid()) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) {
                return false;
            }
        }
        return process_start_ticks(pid_) != start_ticks_;
    }

    app::CliResult<void> send(int number, std::string_view name) const {
        if (!fd_.valid()) {
            return signal_pid(pid_, name);
        }
        if (pidfd_send_signal(fd_.get(), number) == 0 || errno == ESRCH || exited()) {
            return {};  // an ended process has nothing left to stop
        }
        return app::command_error(fmt::format("failed to send SIG{} to pid {}", name, pid_));
    }

private:
    ServerHandle(std::uint32_t pid, std::uint64_t start_ticks, UniqueFd fd)
        : pid_(pid), start_ticks_(start_ticks), fd_(std::move(fd)) {}

    std::uint32_t pid_;
    std::uint64_t start_ticks_;
    UniqueFd fd_;
};

// The URL the server is to use: like `server`, the environment's VELKOR_REDIS_URL wins over the
// option. It travels to the child in the environment, which other users cannot read, rather
// than on its command line, which every user can.
std::string effective_redis_url(const app::StartArgs& args) {
    return util::env_text("VELKOR_REDIS_URL").value_or(args.redis_url);
}

// A path as the server is to read it: the server, started elsewhere, and a later `status` in
// another directory must find the same file.
std::optional<std::string> absolute(const std::optional<std::string>& path) {
    if (!path) {
        return std::nullopt;
    }
    std::error_code ec;
    auto full = fs::absolute(*path, ec);
    return ec ? *path : full.string();
}

// What an https:// probe trusted, for `status`.
std::string trust_text(const ProbeTrust& trust) {
    if (trust.ca_file) {
        return "the CA in " + *trust.ca_file;
    }
    if (trust.server_cert) {
        return "the server's certificate in " + *trust.server_cert;
    }
    return "the system's CA store";
}

Target target_of(const app::StartArgs& args) {
    Target t;
    t.access_host = resolve_access_host(args.host, args.health_host);
    t.health_address = fmt::format("{}{}:{}",
                                   args.tls_cert ? "https://" : "",
                                   t.access_host,
                                   args.health_port.value_or(args.port));
    t.display_address = normalize_address(t.health_address);
    t.trust = {absolute(args.health_ca), absolute(args.tls_cert)};
    return t;
}

// Something already answers: the exit status after saying so; nothing to go on launching.
app::CliResult<std::optional<int>> already_running(const Target& target) {
    auto recorded = read_recorded();
    if (!recorded) {
        return recorded.error();
    }
    if (recorded->process == RecordedProcess::Server) {
        std::cout << fmt::format("velkor is already running (pid={})\n", *recorded->pid);
        return std::optional<int>(0);
    }
    if (recorded->process == RecordedProcess::Unconfirmed) {
        return app::command_error(
            fmt::format("not starting another server: {}", unconfirmed_note(*recorded->pid)));
    }
    if (recorded->pid) {
        cleanup_runtime();
    }
    if (check_health(target.health_address, kStartProbeTimeout, target.trust)) {
        std::cout << fmt::format(
            "velkor appears to be already running at {} (no pid file managed by this CLI)\n",
            target.display_address);
        return std::optional<int>(0);
    }
    return std::optional<int>();
}

std::vector<std::string> child_args(const app::StartArgs& args) {
    std::vector<std::string> out = {"server",
                                    "--host",
                                    args.host,
                                    "--port",
                                    std::to_string(args.port),
                                    "--request-timeout",
                                    fmt::format("{}", args.request_timeout),
                                    "--idle-timeout",
                                    fmt::format("{}", args.idle_timeout)};
    if (args.redis_timeout) {
        out.push_back("--redis-timeout");
        out.push_back(fmt::format("{}", *args.redis_timeout));
    }
    if (args.threads) {
        out.push_back("--threads");
        out.push_back(std::to_string(*args.threads));
    }
    if (args.scan_listings) {
        out.push_back("--scan-listings");
    }
    if (args.redis_replica_acks > 0) {
        out.push_back("--redis-replica-acks");
        out.push_back(std::to_string(args.redis_replica_acks));
    }
    if (args.metrics_port) {
        out.insert(out.end(),
                   {"--metrics-host",
                    args.metrics_host,
                    "--metrics-port",
                    std::to_string(*args.metrics_port)});
    }
    // Paths only: the server reads the key and the tokens itself.
    for (const auto& [option, path] : {std::pair{"--tls-cert", &args.tls_cert},
                                       std::pair{"--tls-key", &args.tls_key},
                                       std::pair{"--tls-client-ca", &args.tls_client_ca},
                                       std::pair{"--auth-token-file", &args.auth_token_file}}) {
        if (*path) {
            out.insert(out.end(), {option, *absolute(*path)});
        }
    }
    if (args.metrics_tls) {
        out.push_back("--metrics-tls");
    }
    return out;
}

app::CliResult<std::uint64_t> seconds_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) {
        return app::command_error("system clock is set before the Unix epoch");
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

RuntimeMeta meta_of(const Launched& child,
                    const Target& target,
                    const fs::path& exe,
                    const app::StartArgs& args,
                    std::uint64_t started_at) {
    RuntimeMeta meta{child.pid,
                     target.display_address,
                     {exe.string()},
                     child.log_path.string(),
                     started_at,
                     redis::redact_url(effective_redis_url(args)),
                     process_start_ticks(child.pid),
                     target.trust.ca_file,
                     target.trust.server_cert};
    for (auto& arg : child_args(args)) {
        meta.cmd.push_back(std::move(arg));
    }
    return meta;
}

// Opens the log twice for appending (descriptors above 2, closed on exec) for the child's
// standard output and error.
app::CliResult<std::pair<UniqueFd, UniqueFd>> open_log(const fs::path& path) {
    UniqueFd raw(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!raw.valid()) {
        return app::file_error("open", path, util::last_os_error());
    }
    UniqueFd out(::fcntl(raw.get(), F_DUPFD_CLOEXEC, 3));
    UniqueFd err(::fcntl(raw.get(), F_DUPFD_CLOEXEC, 3));
    if (!out.valid() || !err.valid()) {
        return app::file_error("open", path, util::last_os_error());
    }
    return std::pair<UniqueFd, UniqueFd>(std::move(out), std::move(err));
}

// Launches the server, records it in the runtime files and returns it.
app::CliResult<Launched> launch(const app::StartArgs& args, const Target& target) {
    Launched child;
    child.log_path = args.log_file ? fs::path(*args.log_file) : default_log_file();
    std::error_code ec;
    if (child.log_path.has_parent_path()) {
        fs::create_directories(child.log_path.parent_path(), ec);
        if (ec) {
            return app::file_error("create", child.log_path.parent_path(), ec);
        }
    }
    auto size = fs::file_size(child.log_path, ec);
    child.log_offset = ec ? 0 : size;
    auto log = open_log(child.log_path);
    if (!log) {
        return log.error();
    }
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return app::file_error("read", "/proc/self/exe", ec);
    }
    // The URL, the TLS and the Sentinel options travel in the child's environment, never on its
    // command line, where they stay out of the runtime files and the process list.
    const auto& tls = args.redis_tls;
    const std::string url = effective_redis_url(args);
    std::vector<EnvSetting> settings{{"VELKOR_REDIS_URL", url}};
    for (const auto& [name, value] : {std::pair{redis::kTlsCaCertEnv, &tls.ca_cert},
                                      std::pair{redis::kTlsCertEnv, &tls.cert},
                                      std::pair{redis::kTlsKeyEnv, &tls.key}}) {
        if (*value) {
            settings.push_back({name, **value});
        }
    }
    if (tls.insecure) {
        settings.push_back({redis::kTlsInsecureEnv, "1"});
    }
    const auto& sentinel = args.redis_sentinel;
    for (const auto& [name, value] : {std::pair{redis::kSentinelsEnv, &sentinel.sentinels},
                                      std::pair{redis::kSentinelMasterEnv, &sentinel.master},
                                      std::pair{redis::kSentinelPasswordEnv, &sentinel.password}}) {
        if (*value) {
            settings.push_back({name, **value});
        }
    }
    auto env = environment_with(settings);
    auto pid = spawn_detached(exe, child_args(args), env, log->first.get(), log->second.get());
    if (!pid) {
        return app::command_error(
            fmt::format("Failed to start velkor server. Details: {}", pid.error().message()));
    }
    child.pid = static_cast<std::uint32_t>(*pid);
    auto started_at = seconds_since_epoch();
    if (!started_at) {
        return started_at.error();
    }
    auto written = write_runtime(meta_of(child, target, exe, args, *started_at));
    if (!written) {
        return written.error();
    }
    return child;
}

void print_started(const Target& target, const Launched& child, std::string_view headline) {
    std::cout << "Local node IP: " << target.access_host << "\n\n"
              << headline << '\n'
              << "address: " << target.display_address << '\n'
              << "log: " << child.log_path.string() << '\n';
}

app::CommandResult wait_until_healthy(const Target& target, const Launched& child, double wait) {
    Deadline deadline(wait);
    for (;;) {
        if (deadline.passed()) {
            print_started(target,
                          child,
                          fmt::format("velkor process started (pid={}), but health check timed out",
                                      child.pid));
            print_recent_log(child.log_path, child.log_offset, kRecentLogLines, std::cout);
            return 0;
        }
        auto exited = try_wait(static_cast<pid_t>(child.pid));
        if (!exited) {
            return exited.error();
        }
        if (*exited) {
            cleanup_runtime();
            print_recent_log(child.log_path, child.log_offset, kRecentLogLines, std::cout);
            return app::command_error(fmt::format("velkor failed to start (exit={}). See log: {}",
                                                  describe_wait_status(**exited),
                                                  child.log_path.string()));
        }
        if (check_health(target.health_address, kStartProbeTimeout, target.trust)) {
            print_started(target, child, fmt::format("velkor started (pid={})", child.pid));
            return 0;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The file's bytes from `offset` on; nothing when it cannot be read or is not text.
std::optional<std::string> read_from(const fs::path& path, std::uint64_t offset) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!util::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

void print_recent_log(const fs::path& path,
                      std::uint64_t offset,
                      std::size_t max_lines,
                      std::ostream& out) {
    auto text = read_from(path, offset);
    if (!text || text->empty()) {
        return;
    }
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    out << "\nrecent log:\n";
    std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        out << lines[i] << '\n';
    }
}

app::CommandResult start_server(app::StartArgs args) {
    if (auto dir = ensure_runtime_dir(); !dir) {
        return dir.error();
    }
    Target target = target_of(args);
    auto running = already_running(target);
    if (!running) {
        return running.error();
    }
    if (*running) {
        return **running;
    }
    auto child = launch(args, target);
    if (!child) {
        return child.error();
    }
    return wait_until_healthy(target, *child, args.wait);
}

app::CommandResult status_server(app::StatusArgs args) {
    if (auto dir = check_runtime_dir(); !dir) {
        return dir.error();
    }
    auto recorded = read_recorded();
    if (!recorded) {
        return recorded.error();
    }
    const auto& meta = recorded->meta;
    std::string address(kDefaultStatusAddress);
    if (args.address) {
        address = *args.address;
    } else if (meta) {
        address = meta->address;
    }
    ProbeTrust trust{absolute(args.health_ca), std::nullopt};
    if (meta) {
        trust.ca_file = trust.ca_file ? trust.ca_file : meta->health_ca;
        trust.server_cert = meta->tls_cert;
    }
    if (!recorded->pid) {
        std::cout << "velkor is not running (no pid file)\n";
        print_health(address, std::cout, trust);
        return 1;
    }
    const bool running = recorded->process != RecordedProcess::Gone;
    std::cout << "pid: " << *recorded->pid << '\n'
              << "process: " << (running ? "running" : "not running") << '\n';
    if (recorded->process == RecordedProcess::Unconfirmed) {
        std::cout << "note: " << unconfirmed_note(*recorded->pid) << '\n';
    }
    std::cout << "address: " << address << '\n';
    if (normalize_address(address).starts_with("https://")) {
        std::cout << "probe: https, trusting " << trust_text(trust) << '\n';
    }
    std::cout << health_line(check_health(address, kStatusProbeTimeout, trust)) << '\n';
    if (meta) {
        std::cout << "log: " << meta->log << '\n' << "redis: " << meta->redis_url << '\n';
    }
    if (running) {
        return 0;
    }
    cleanup_runtime();
    return 1;
}

app::CommandResult stop_server(double timeout, bool force) {
    if (auto dir = check_runtime_dir(); !dir) {
        return dir.error();
    }
    auto recorded = read_recorded();
    if (!recorded) {
        return recorded.error();
    }
    if (!recorded->pid) {
        std::cout << "velkor is not running\n";
        return 0;
    }
    std::uint32_t pid = *recorded->pid;
    std::optional<ServerHandle> server;
    if (recorded->process == RecordedProcess::Unconfirmed) {
        return app::command_error(fmt::format("not stopping: {}", unconfirmed_note(pid)));
    }
    if (recorded->process == RecordedProcess::Server) {
        server = ServerHandle::open(*recorded->meta);
    }
    if (!server) {
        cleanup_runtime();
        std::cout << "velkor is not running (stale pid file cleaned)\n";
        return 0;
    }
    if (auto sent = server->send(SIGTERM, "TERM"); !sent) {
        return sent.error();
    }
    Deadline deadline(timeout);
    while (!deadline.passed()) {
        if (server->exited()) {
            cleanup_runtime();
            std::cout << fmt::format("velkor stopped (pid={})\n", pid);
            return 0;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (!force) {
        return app::command_error(
            fmt::format("velkor did not stop within {:.1f}s; rerun with --force", timeout));
    }
    if (auto sent = server->send(SIGKILL, "KILL"); !sent) {
        return sent.error();
    }
    cleanup_runtime();
    std::cout << fmt::format("velkor killed (pid={})\n", pid);
    return 0;
}

}  // namespace velkor::cli
