#pragma once

// Child processes of the command line: short helper programs whose output is captured, and the
// background server, which is launched and left running.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/runtime_files.hpp"

namespace velkor::cli {

/// A file descriptor closed when the value goes away.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

/// What a helper program printed on standard output, and its wait status.
struct CapturedOutput {
    int wait_status = 0;
    std::string out;

    bool succeeded() const;
};

/// Runs `argv` (looked up in PATH) to its end with standard input and error on /dev/null.
/// Nothing when it cannot be started.
std::optional<CapturedOutput> run_captured(const std::vector<std::string>& argv);

/// Launches `exe` with `args` in a process group of its own, standard input on /dev/null and
/// standard output and error on `out_fd` and `err_fd`, with the environment `env` ("NAME=value"
/// entries). The child is neither waited for nor killed later. The error is an errno value.
boost::system::result<pid_t, std::error_code> spawn_detached(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             const std::vector<std::string>& env,
                                                             int out_fd,
                                                             int err_fd);

/// One variable set for a child: its name and value.
struct EnvSetting {
    std::string_view name;
    std::string_view value;
};

/// This process's environment with every setting applied (any earlier entry of each dropped).
std::vector<std::string> environment_with(const std::vector<EnvSetting>& settings);

/// The wait status of an ended child without blocking: nothing while it runs.
app::CliResult<std::optional<int>> try_wait(pid_t pid);

/// "exit status: 1", "signal: 9 (SIGKILL)": a wait status as text.
std::string describe_wait_status(int wait_status);

}  // namespace velkor::cli
