#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "obs/output.hpp"
#include "obs/snapshot.hpp"

namespace velkor::obs {

/// Counts by state word and sums over every snapshot, whatever its state.
struct StatusTotals {
    std::uint64_t alive = 0;
    std::uint64_t stale = 0;
    std::uint64_t stopped = 0;
    std::uint64_t assign_total = 0;
    std::uint64_t batch_total = 0;
    std::uint64_t completed_bytes_total = 0;
    std::uint64_t error_total = 0;
    std::int64_t pending_ops = 0;
    double ewma_bandwidth_bps = 0;
};

StatusTotals status_totals(const std::vector<ObsSnapshot>& snapshots);

/// The chosen view of the snapshots (ordered as read), as text or JSON, ending in a line break.
std::string render_view(app::ObsView view,
                        const std::vector<ObsSnapshot>& snapshots,
                        const app::ObsQueryArgs& args);

/// The same text, handed to `sink` in pieces as it is written.
void write_view(app::ObsView view,
                const std::vector<ObsSnapshot>& snapshots,
                const app::ObsQueryArgs& args,
                TextSink sink);

/// Two-space indented JSON, members sorted by name at every depth, then a line break.
std::string pretty_json(const json& value);

}  // namespace velkor::obs
