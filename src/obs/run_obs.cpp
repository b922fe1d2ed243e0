#include "obs/run_obs.hpp"

namespace velkor::obs {

cli::CommandResult run_obs(cli::ObsArgs) {
    return cli::command_error("`obs` is not available yet");
}

}  // namespace velkor::obs
