/*
 * Renders a failure with its chain of causes as text and makes one from a system error code.
 */
#include "cli/command_error.hpp"

#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace velkor::cli {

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

// Boost's result looks this function up in the error type's namespace and calls it when value() is
// taken from a failed result.
void throw_exception_from_error(const CommandError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.render()), loc);
}

}  // namespace velkor::cli
