#include "obs/run_obs.hpp"

#include <fmt/format.h>

#include <iostream>

#include "obs/snapshot.hpp"
#include "obs/views.hpp"
#include "redis/redis_url.hpp"

namespace velkor::obs {

cli::CommandResult run_obs(cli::ObsArgs args) {
    SkippedSnapshots skipped;
    auto snapshots = scan_snapshots(args.query, skipped);
    if (!snapshots) {
        return cli::CommandError{fmt::format("cannot read obs snapshots from {}",
                                             redis::redact_url(effective_redis_url(args.query))),
                                 {snapshots.error().message}};
    }
    if (skipped.count > 0) {
        std::cerr << skipped_line(skipped) << '\n';
    }
    std::cout << render_view(args.view, *snapshots, args.query);
    std::cout.flush();
    if (!std::cout) {
        return cli::command_error("cannot write to standard output");
    }
    return 0;
}

}  // namespace velkor::obs
