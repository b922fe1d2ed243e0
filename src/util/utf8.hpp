#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::util {

/// U+FFFD, which stands in for bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// The length of the well-formed UTF-8 sequence that starts `bytes`, or 0 when it does not
/// start with one (or is empty).
std::size_t utf8_sequence_length(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velkor::util
