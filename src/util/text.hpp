#pragma once

// Small byte-level text helpers shared by the parsers of URLs, paths, headers and log filters.

#include <string_view>

namespace velkor::util {

/// The value of a hexadecimal digit, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Equal ignoring ASCII case.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

/// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return. Fixed, not
/// taken from the locale.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/// Without ASCII white space at both ends. One set for every caller: operator text (log filters
/// read from the environment or a file) may end in a stray CR or newline, and an HTTP header
/// value cannot hold any control character but tab once the parser has accepted it, so the wider
/// set changes nothing there.
constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_ascii_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace velkor::util
