#include "obs/run_obs.hpp"

#include <fmt/format.h>

#include <iostream>

#include "obs/snapshot.hpp"
#include "obs/views.hpp"
#include "redis/redis_url.hpp"

namespace velkor::obs {

app::CommandResult run_obs(app::ObsArgs args) {
    SkippedSnapshots skipped;
    // Only the JSON views of agents, NICs and links print the documents themselves.
    const bool keep_documents = args.query.json && args.view != app::ObsView::Status;
    auto snapshots = scan_snapshots(args.query, skipped, keep_documents);
    if (!snapshots) {
        return app::CommandError{fmt::format("cannot read obs snapshots from {}",
                                             redis::redact_url(effective_redis_url(args.query))),
                                 {snapshots.error().message}};
    }
    if (skipped.count > 0) {
        std::cerr << skipped_line(skipped) << '\n';
    }
    // Written as it is rendered, a piece at a time: a large fleet's view is never held whole.
    write_view(args.view, *snapshots, args.query, [](std::string_view piece) {
        std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    std::cout.flush();
    if (!std::cout) {
        return app::command_error("cannot write to standard output");
    }
    return 0;
}

}  // namespace velkor::obs
