/*
 * Starts child processes with posix_spawn and reads their wait statuses. A helper's output is
 * drained through a pipe and the child is then reaped in the same call, while a detached server is
 * only started, and its pid can later be polled without blocking. Both ways build null-terminated
 * pointer arrays over strings the caller keeps alive, and both put /dev/null on the child's
 * standard input.
 */
#include "cli/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/os_error.hpp"

extern char** environ;

namespace velkor::cli {

namespace {

// The pointers borrow from `argv`, so that vector must outlive the result and stay unchanged. The
// const_cast only fits the C signature, and the final null marks the end of the list for exec.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        out.push_back(const_cast<char*>(a.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Ties destroy to init, so the early returns of the callers need no cleanup of their own. Copying
// is off because two owners would destroy the same object twice.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// A signal handled while waiting makes waitpid fail with EINTR, which must not be taken for the
// child's end.
int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// A child ended by a signal has no exit code, so it counts as failed.
bool CapturedOutput::succeeded() const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::optional<CapturedOutput> run_captured(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
    // descriptor 1 does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    CapturedOutput result;
    char buf[4096];
    // Output is read to its end before waiting: a child that fills the pipe would block, and
    // waiting first would hang both. End of file can arrive only because this process has closed
    // its own write end.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    result.wait_status = wait_blocking(pid);
    return result;
}

std::vector<std::string> environment_with(const std::vector<EnvSetting>& settings) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // The "=" must follow the name directly, so setting PATH drops "PATH=/bin" but keeps
        // "PATH_INFO=x".
        bool replaced = std::any_of(settings.begin(), settings.end(), [&](const EnvSetting& s) {
            return text.size() > s.name.size() && text.starts_with(s.name) &&
                   text[s.name.size()] == '=';
        });
        if (!replaced) {
            env.emplace_back(text);
        }
    }
    for (const auto& s : settings) {
        env.push_back(std::string(s.name) + "=" + std::string(s.value));
    }
    return env;
}

boost::system::result<pid_t, std::error_code> spawn_detached(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             const std::vector<std::string>& env,
                                                             int out_fd,
                                                             int err_fd) {
    SpawnActions actions;
    // /dev/null is opened onto descriptor 0 first, so the log descriptors must lie above 2.
    if (out_fd <= 2 || err_fd <= 2) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_fd, 2);

    // A group of its own keeps the terminal's Ctrl-C for the caller's group away from the
    // server; a clean signal state keeps whatever this process blocked from leaking into it.
    SpawnAttributes attr;
    sigset_t none;
    sigemptyset(&none);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default
    // explicitly; clearing the mask would not do that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setpgroup(attr.get(), 0);
    ::posix_spawnattr_setsigmask(attr.get(), &none);
    ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
    ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // By convention the first argument is the program itself. `argv` and `env` must both live
    // until posix_spawn returns, as the arrays below point into them.
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c_args = c_argv(argv);
    auto c_env = c_argv(env);
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, exe.c_str(), actions.get(), attr.get(), c_args.data(), c_env.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        return std::error_code(rc, std::generic_category());
    }
    return pid;
}

// Collecting the status reaps the child, so it can be had only once: a later call for the same pid
// fails with ECHILD, as it does for a process that is not a child of this one.
app::CliResult<std::optional<int>> try_wait(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return std::optional<int>(status);
        }
        if (r == 0) {
            return std::optional<int>();
        }
        if (errno != EINTR) {
            return app::os_error(util::last_os_error());
        }
    }
}

// On Linux a raw status of 256 gives "exit status: 1", and 139 gives "signal: 11 (SIGSEGV) (core
// dumped)".
std::string describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        // The name comes without its "SIG" prefix and is null for signals that have none, such as
        // the real-time ones.
        const char* name = ::sigabbrev_np(sig);
        std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", sig, name)
                                           : fmt::format("signal: {}", sig);
        if (WCOREDUMP(wait_status)) {
            text += " (core dumped)";
        }
        return text;
    }
    return fmt::format("unrecognised wait status: {}", wait_status);
}

}  // namespace velkor::cli
