/*
 * Builds a subcommand's failure from an operating system error code and turns its message and
 * causes into the text shown to the user.
 */
#include "app/command_error.hpp"

#include <fmt/format.h>

#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace velkor::app {

std::string CommandError::render() const {
    std::string out = message;
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        for (const auto& cause : causes) {
            out += "\n    ";
            out += cause;
        }
    }
    return out;
}

CommandError os_error(const std::error_code& ec) {
    return command_error(ec.message());
}

// For a missing file /x and the action "open", the message is "No such file or directory" and the
// cause "cannot open /x: No such file or directory".
CommandError file_error(std::string_view action,
                        const std::filesystem::path& path,
                        const std::error_code& ec) {
    return CommandError{ec.message(),
                        {fmt::format("cannot {} {}: {}", action, path.string(), ec.message())}};
}

void throw_exception_from_error(const CommandError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.render()), loc);
}

}  // namespace velkor::app
