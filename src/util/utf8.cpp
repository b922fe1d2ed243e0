/*
 * Measures, checks and repairs UTF-8 byte strings. One function judges the sequence at the front
 * of a view; the validator and the repairer walk the input by the length it returns and treat 0 as
 * a bad byte, so all three agree on what is well-formed.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velkor::util {

std::size_t utf8_sequence_length(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char c = p[0];
    if (c < 0x80) {
        return 1;
    }
    std::size_t extra;
    // Only the second byte's range depends on the lead byte: E0 80 80 is refused because 80 is
    // below A0.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0) {
            lo = 0xA0;  // overlong
        } else if (c == 0xED) {
            hi = 0x9F;  // surrogates
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0) {
            lo = 0x90;  // overlong
        } else if (c == 0xF4) {
            hi = 0x8F;  // above U+10FFFF
        }
    } else {
        return 0;
    }
    // A cut-off sequence, such as E2 82 alone (size 2, extra 2), ends here, which keeps the reads
    // below inside the view.
    if (bytes.size() <= extra) {
        return 0;
    }
    if (p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (std::size_t i = 2; i <= extra; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return extra + 1;
}

bool is_valid_utf8(std::string_view bytes) {
    // Text is nearly all ASCII: runs of it are checked eight bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (!bytes.empty()) {
        while (bytes.size() >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data(), sizeof(word));
            if ((word & kHighBits) != 0) {
                break;
            }
            bytes.remove_prefix(sizeof(word));
        }
        if (bytes.empty()) {
            break;
        }
        std::size_t n = utf8_sequence_length(bytes);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = utf8_sequence_length(bytes);
        if (n == 0) {
            out.append(kReplacementCharacter);
            // Dropping one byte lets the next one start a sequence: E2 82 41 gives two replacement
            // characters, then "A".
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace velkor::util
