#include "store/key_set.hpp"

#include <cstring>
#include <functional>

namespace velkor::store {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr std::size_t kFirstSlots = 1024;
// An entry's length in one byte below 255, otherwise 255 and two more bytes.
constexpr std::size_t kLongLength = 255;
// The longest entry a block takes; the keys of listings are names of a few dozen bytes.
constexpr std::size_t kMaxEntry = kBlockBytes - 3;

std::size_t hash_of(std::string_view entry) {
    return std::hash<std::string_view>{}(entry);
}

}  // namespace

KeySet::KeySet(std::string prefix) : prefix_(std::move(prefix)) {}

std::string_view KeySet::at(std::uint32_t position) const {
    const char* p = blocks_[position / kBlockBytes].get() + position % kBlockBytes;
    std::size_t length = static_cast<unsigned char>(p[0]);
    std::size_t header = 1;
    if (length == kLongLength) {
        length = static_cast<unsigned char>(p[1]) << 8 | static_cast<unsigned char>(p[2]);
        header = 3;
    }
    return {p + header, length};
}

std::uint32_t KeySet::store(std::string_view entry) {
    const std::size_t header = entry.size() < kLongLength ? 1 : 3;
    if (blocks_.empty() || used_ + header + entry.size() > kBlockBytes) {
        blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
        used_ = 0;
    }
    const std::size_t position = (blocks_.size() - 1) * kBlockBytes + used_;
    char* p = blocks_.back().get() + used_;
    if (header == 1) {
        p[0] = static_cast<char>(entry.size());
    } else {
        p[0] = static_cast<char>(kLongLength);
        p[1] = static_cast<char>(entry.size() >> 8);
        p[2] = static_cast<char>(entry.size() & 0xff);
    }
    std::memcpy(p + header, entry.data(), entry.size());
    used_ += header + entry.size();
    return static_cast<std::uint32_t>(position);
}

bool KeySet::insert(std::string_view key) {
    // A first byte tells a key stored without the prefix (1) from one stored whole (0), which
    // only a key outside the pattern would be.
    std::string entry;
    const bool stripped = key.starts_with(prefix_);
    entry.reserve(key.size() + 1);
    entry.push_back(stripped ? '\1' : '\0');
    entry.append(stripped ? key.substr(prefix_.size()) : key);
    if (entry.size() > kMaxEntry || (blocks_.size() + 1) * kBlockBytes > UINT32_MAX) {
        // Beyond what the blocks can hold: kept the plain way.
        if (!others_.insert(std::move(entry)).second) {
            return false;
        }
        ++size_;
        return true;
    }
    if (slots_.empty()) {
        // Only a walk that finds keys pays for the table (a KEYS listing never does).
        slots_.assign(kFirstSlots, 0);
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_of(entry) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0) {
            if (others_.contains(entry)) {
                return false;
            }
            slots_[i] = store(entry) + 1;
            ++size_;
            // At most three quarters full, so that a probe ends soon.
            if (size_ * 4 > slots_.size() * 3) {
                grow();
            }
            return true;
        }
        if (at(slots_[i] - 1) == entry) {
            return false;
        }
    }
}

void KeySet::grow() {
    std::vector<std::uint32_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t slot : old) {
        if (slot == 0) {
            continue;
        }
        std::size_t i = hash_of(at(slot - 1)) & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }
}

}  // namespace velkor::store
