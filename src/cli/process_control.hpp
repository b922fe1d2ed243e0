#pragma once

#include "cli/args.hpp"
#include "cli/command_error.hpp"

namespace velkor::cli {

/// `start`: launch the service in the background and wait for its health probe.
CommandResult start_server(StartArgs args);
/// `status`: report on the background service.
CommandResult status_server(StatusArgs args);
/// `stop`: end the background service.
CommandResult stop_server(double timeout, bool force);

}  // namespace velkor::cli
