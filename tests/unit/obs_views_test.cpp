#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "obs/views.hpp"

namespace velkor::obs {
namespace {

TEST(ObsStatusTotals, SumsStopAtTheLimitsInsteadOfWrapping) {
    constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMinI = std::numeric_limits<std::int64_t>::min();
    std::vector<ObsSnapshot> list(2);
    for (auto& s : list) {
        s.summary.completed_bytes_total = kMaxU - 1;
        s.summary.assign_total = 1;
        s.summary.pending_ops = kMinI + 1;
    }
    auto t = status_totals(list);
    EXPECT_EQ(t.completed_bytes_total, kMaxU);
    EXPECT_EQ(t.assign_total, 2u);
    EXPECT_EQ(t.pending_ops, kMinI);
}

}  // namespace
}  // namespace velkor::obs
