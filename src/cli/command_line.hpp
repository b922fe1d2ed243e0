#pragma once

#include <iosfwd>
#include <variant>

#include "app/args.hpp"

namespace velkor::cli {

/// Parses the command line into the one subcommand to run. When parsing ends the process
/// (help, version, usage error) the parser has printed what it had to and the result is the
/// exit status: 0 for help and version, 2 for usage errors.
std::variant<app::Command, int> parse_command_line(int argc,
                                                   const char* const* argv,
                                                   std::ostream& out,
                                                   std::ostream& err);

}  // namespace velkor::cli
