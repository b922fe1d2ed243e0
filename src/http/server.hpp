#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/command_error.hpp"

namespace velkor::http {

/// The `server` subcommand: start-up checks, then HTTP until the process is killed. Returns only
/// with the error that ended start-up or serving.
app::CommandResult run_server(app::ServerArgs args);

/// "{host}:{port}" read as a socket address: an IPv4 literal, or an IPv6 literal in brackets.
/// Host names are not resolved. Gives the address's usual text ("0.0.0.0:3000", "[::1]:3000"),
/// or nothing when the text is not a socket address.
std::optional<std::string> parse_socket_address(std::string_view text);

}  // namespace velkor::http
