#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "obs/snapshot.hpp"

namespace velkor::obs {

/// Documents are rendered and copied recursively, so an agent's document may not nest deeper
/// than this; a deeper one is treated like any other unreadable document.
inline constexpr std::size_t kMaxDocumentDepth = 128;

/// The document, or nothing when `text` is not JSON, holds a number beyond the range of a double
/// or nests deeper than `kMaxDocumentDepth`.
std::optional<json> parse_document(std::string_view text);

/// Fills the members of `out` that come from the document (identity, status, time stamp,
/// bandwidth, summary, NICs, connections), by the reading rules of every member. False, with
/// `out` partly filled, for exactly the texts `parse_document` refuses.
bool read_snapshot_members(std::string_view text, ObsSnapshot& out);

}  // namespace velkor::obs
