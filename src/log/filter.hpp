#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "log/level.hpp"

namespace velkor::log {

/// Which events are written: a threshold per target, computed once from directives such as
/// "info,velkor::redis_repo=debug". A directive naming a module covers its sub-modules; the most
/// specific directive wins. Directives that do not parse are skipped.
class Filter {
public:
    /// Everything at `level` and above, for every target.
    explicit Filter(Level level = Level::Info);

    static Filter parse(std::string_view directives);

    bool enabled(Level level, Target target) const {
        return static_cast<std::uint8_t>(level) >= threshold_[static_cast<std::size_t>(target)];
    }

private:
    // A threshold of kOff disables the target entirely.
    static constexpr std::uint8_t kOff = 5;
    std::array<std::uint8_t, kTargetCount> threshold_{};
};

}  // namespace velkor::log
