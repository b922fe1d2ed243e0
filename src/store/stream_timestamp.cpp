/*
 * Turns a clock reading into seconds as decimal text, by way of a double.
 */
#include "store/stream_timestamp.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace velkor::store {

std::string shortest_decimal(double value) {
    // Fixed notation without a precision is the shortest round-trip form; the largest double
    // needs 309 digits.
    std::array<char, 400> buf{};
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) {
        return "0";
    }
    // to_chars writes no terminating NUL, so its end pointer sets the length.
    return std::string(buf.data(), end);
}

std::string stream_timestamp(std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    if (since.count() < 0) {
        return "0";
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // A double near 1.7e9 moves in steps of about 2.4e-7, so finer nanoseconds are rounded away;
    // 250000000 ns gives exactly .25.
    double value = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    return shortest_decimal(value);
}

}  // namespace velkor::store
