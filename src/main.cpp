/*
 * Runs one process from start to exit status. Logging is set up before the command line is parsed,
 * so parsing and every command can already log. The parsed command is a variant, and visiting it
 * with Dispatch picks the handler whose result becomes the exit status, or an error line and
 * status 1.
 */
#include <csignal>
#include <iostream>
#include <variant>

#include "cli/command_line.hpp"
#include "cli/process_control.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "obs/run_obs.hpp"

namespace {

using namespace velkor;

struct Dispatch {
    app::CommandResult operator()(app::ServerArgs a) const {
        return http::run_server(std::move(a));
    }
    app::CommandResult operator()(app::StartArgs a) const {
        return cli::start_server(std::move(a));
    }
    app::CommandResult operator()(app::StatusArgs a) const {
        return cli::status_server(std::move(a));
    }
    app::CommandResult operator()(app::StopArgs a) const {
        return cli::stop_server(a.timeout, a.force);
    }
    app::CommandResult operator()(app::ObsArgs a) const { return obs::run_obs(std::move(a)); }
};

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away must cost a log line or a connection, never the process: every
    // write handles EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    log::install_from_environment();
    auto parsed = cli::parse_command_line(argc, argv, std::cout, std::cerr);
    // An int here means parsing alone settled the outcome, so no command runs.
    if (const int* exit_status = std::get_if<int>(&parsed)) {
        return *exit_status;
    }
    auto result = std::visit(Dispatch{}, std::move(std::get<app::Command>(parsed)));
    // Gives queued log lines a bounded time to go out before the error text or the exit.
    log::logger().flush();
    if (!result) {
        std::cout.flush();
        std::cerr << "Error: " << result.error().render() << '\n';
        return 1;
    }
    std::cout.flush();
    return *result;
}
