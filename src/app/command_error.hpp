#pragma once

#include <boost/system/result.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Plain values shared by the command line, the server and obs: what a subcommand is given and
// what it answers, apart from how the command line is read.
namespace velkor::app {

/// A subcommand's failure: a message and the chain of causes behind it, printed once by main.
struct CommandError {
    std::string message;
    std::vector<std::string> causes;

    /// "{message}" and, with causes, a blank line, "Caused by:" and one indented line each.
    std::string render() const;
};

[[noreturn]] void throw_exception_from_error(const CommandError& e,
                                             const boost::source_location& loc);

/// A subcommand's outcome: the exit status it asks for, or an error (exit status 1).
using CommandResult = boost::system::result<int, CommandError>;

/// A failure of a command-line helper; its message goes out as "Error: {message}".
template <class T>
using CliResult = boost::system::result<T, CommandError>;

/// A command error carrying the operating system's text.
CommandError os_error(const std::error_code& ec);

/// A failed file operation: the operating system's text (what the first line always said) and
/// a cause naming the action and the path, so the operator knows which file to look at.
CommandError file_error(std::string_view action,
                        const std::filesystem::path& path,
                        const std::error_code& ec);

inline CommandError command_error(std::string message) {
    return CommandError{std::move(message), {}};
}

}  // namespace velkor::app
