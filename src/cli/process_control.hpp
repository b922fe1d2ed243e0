#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>

#include "app/args.hpp"
#include "app/command_error.hpp"

namespace velkor::cli {

/// `start`: launch the service in the background and wait for its health probe.
app::CommandResult start_server(app::StartArgs args);
/// `status`: report on the background service; exit status 1 when it is not running.
app::CommandResult status_server(app::StatusArgs args);
/// `stop`: end the background service with TERM and, with `force`, KILL after `timeout` seconds.
app::CommandResult stop_server(double timeout, bool force);

/// Prints an empty line, "recent log:" and the last `max_lines` lines written to `path` from
/// byte `offset` on. Prints nothing when there are none or the file cannot be read.
void print_recent_log(const std::filesystem::path& path,
                      std::uint64_t offset,
                      std::size_t max_lines,
                      std::ostream& out);

}  // namespace velkor::cli
