/*
 * Reads an environment variable as checked text.
 */
#include "util/env.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace velkor::util {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied first, as a later setenv may change what getenv points to.
    std::string text(value);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace velkor::util
