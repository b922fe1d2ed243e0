#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace velkor::log {

/// Which events are written: a threshold per target, computed once from directives such as
/// "info,velkor::redis_repo=debug". A directive naming a module covers its sub-modules; the most
/// specific directive wins. Directives that do not parse are skipped.
class Filter {
public:
    /// Everything at `level` and above, for every target.
    explicit Filter(Level level = Level::Info);

    /// The directives that cannot be read are skipped; with `skipped`, each is added to it as
    /// written, so that the caller can tell the operator.
    static Filter parse(std::string_view directives, std::vector<std::string>* skipped = nullptr);

    bool enabled(Level level, Target target) const {
        return static_cast<std::uint8_t>(level) >= threshold_[static_cast<std::size_t>(target)];
    }

private:
    // A threshold of kOff disables the target entirely.
    static constexpr std::uint8_t kOff = 5;
    std::array<std::uint8_t, kTargetCount> threshold_{};
};

}  // namespace velkor::log
