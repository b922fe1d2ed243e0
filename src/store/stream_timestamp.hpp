#pragma once

#include <chrono>
#include <string>

namespace velkor::store {

/// The shortest decimal text that reads back as `value`, never with an exponent; a whole
/// number has no decimal point ("1700000000", "1700000000.25").
std::string shortest_decimal(double value);

/// The `timestamp` of a connect command: seconds since the Unix epoch as a double (whole
/// seconds plus nanoseconds / 1e9) in shortest form. A clock before the epoch gives "0".
std::string stream_timestamp(std::chrono::system_clock::time_point now);

}  // namespace velkor::store
