#pragma once

#include "app/args.hpp"
#include "app/command_error.hpp"

namespace velkor::obs {

/// `obs`: read the agents' snapshots once and print the chosen view.
app::CommandResult run_obs(app::ObsArgs args);

}  // namespace velkor::obs
