#pragma once

#include <cstdint>
#include <string>

namespace velkor::obs {

/// Bytes in binary multiples with one decimal: "1023B", "1.5KB", "2048.0TB".
std::string human_bytes(std::uint64_t bytes);

/// Bits per second in decimal multiples with one decimal: "999bps", "1.0Kbps", "12.3Mbps".
std::string human_bps(double bps);

/// An age in the largest whole unit of ms, s or m: "999ms", "59s", "1440m".
std::string human_age(std::uint64_t ms);

/// `value` with exactly `decimals` digits after the point, correctly rounded from the double's
/// exact value, an exact tie going to the even digit.
std::string fixed_decimals(double value, int decimals);

}  // namespace velkor::obs
