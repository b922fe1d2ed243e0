/*
 * Turns byte counts, bit rates and ages into short text by picking a unit from the size of the
 * input; scaled values and plain bps go through one shared rounding helper, while ages use
 * whole-number division.
 */
#include "obs/format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace velkor::obs {

std::string fixed_decimals(double value, int decimals) {
    // to_chars works from the exact binary value (1.25 stays a tie and goes to 1.2), unlike
    // formatting that first rounds to a short decimal.
    char buf[400];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, decimals);
    // 400 chars hold the 309 integer digits of the largest double, a sign, the point and up to 89
    // decimals; a longer result fails here and is formatted without a fixed buffer.
    if (ec != std::errc{}) {
        return fmt::format("{:.{}f}", value, decimals);
    }
    return std::string(buf, end);
}

std::string human_bytes(std::uint64_t bytes) {
    struct Unit {
        std::uint64_t size;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {
        {1ULL << 40, "TB"},
        {1ULL << 30, "GB"},
        {1ULL << 20, "MB"},
        {1ULL << 10, "KB"},
    };
    // Largest unit first, so the first match wins. It is chosen before rounding: 1048575 stays in
    // KB and prints "1024.0KB".
    for (const auto& unit : kUnits) {
        if (bytes >= unit.size) {
            double scaled = static_cast<double>(bytes) / static_cast<double>(unit.size);
            return fixed_decimals(scaled, 1) + unit.suffix;
        }
    }
    return fmt::format("{}B", bytes);
}

std::string human_bps(double bps) {
    struct Unit {
        double size;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {
        {1e12, "Tbps"},
        {1e9, "Gbps"},
        {1e6, "Mbps"},
        {1e3, "Kbps"},
    };
    for (const auto& unit : kUnits) {
        if (bps >= unit.size) {
            return fixed_decimals(bps / unit.size, 1) + unit.suffix;
        }
    }
    // Rates under 1000, negatives and NaN end here; 999.6 gives "1000bps".
    return fixed_decimals(bps, 0) + "bps";
}

std::string human_age(std::uint64_t ms) {
    if (ms < 1000) {
        return fmt::format("{}ms", ms);
    }
    if (ms < 60000) {
        // Division drops the remainder: 59999 ms is "59s".
        return fmt::format("{}s", ms / 1000);
    }
    return fmt::format("{}m", ms / 60000);
}

}  // namespace velkor::obs
