#pragma once

#include <boost/system/result.hpp>

#include "app/args.hpp"
#include "app/command_error.hpp"

namespace velkor::http {

/// The `server` subcommand: start-up checks, then HTTP until the process is killed. Returns only
/// with the error that ended start-up or serving.
app::CommandResult run_server(app::ServerArgs args);

}  // namespace velkor::http
