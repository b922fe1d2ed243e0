#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velkor::store {

/// The keys a SCAN walk has handed out, so that a key SCAN reports again is not listed twice.
///
/// A walk over a million keys remembers a million keys, and several walks run at once, so they
/// are kept compactly: every key matched one pattern, so what follows the pattern's literal
/// prefix is enough, stored with its length in blocks of a fixed size, found through an
/// open-addressing table of 32-bit positions. About 10 bytes a key plus the rest of the key,
/// where a `std::unordered_set<std::string>` takes some 70.
class KeySet {
public:
    /// Keys that start with `prefix` are stored without it.
    explicit KeySet(std::string prefix);

    /// Adds `key`; false when it is there already.
    bool insert(std::string_view key);
    std::size_t size() const { return size_; }

private:
    /// The entry stored at `position`.
    std::string_view at(std::uint32_t position) const;
    /// Stores `entry`; its position.
    std::uint32_t store(std::string_view entry);
    void grow();

    std::string prefix_;
    // Entries, each a length byte or three (see `store`) and its bytes, never across a block.
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;  // bytes used in the last block
    // Position + 1 of an entry in the blocks, or 0 for a free slot; a power of two long, or empty
    // until the first key.
    std::vector<std::uint32_t> slots_;
    // Entries too long for a block, or past the 4 GiB the positions reach.
    std::unordered_set<std::string> others_;
    std::size_t size_ = 0;
};

}  // namespace velkor::store
