#include "cli/process_control.hpp"

namespace velkor::cli {

CommandResult start_server(StartArgs) {
    return command_error("`start` is not available yet");
}

CommandResult status_server(StatusArgs) {
    return command_error("`status` is not available yet");
}

CommandResult stop_server(double, bool) {
    return command_error("`stop` is not available yet");
}

}  // namespace velkor::cli
