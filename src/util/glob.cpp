/*
 * Escapes glob characters in plain text, and extracts the fixed text that a pattern's matches
 * start with.
 */
#include "util/glob.hpp"

namespace velkor::util {

std::string escape_glob(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string literal_prefix(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*' || c == '?' || c == '[') {
            break;
        }
        if (c == '\\') {
            // Takes the character after a backslash literally: "a\*b*" gives "a*b". A lone
            // backslash at the end adds nothing.
            if (++i == pattern.size()) {
                break;
            }
            c = pattern[i];
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace velkor::util
