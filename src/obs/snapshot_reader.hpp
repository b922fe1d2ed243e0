#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "obs/document.hpp"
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
/// `out` partly filled, for exactly the texts `parse_document` refuses. With `canonical`, the
/// document's canonical text (see `CanonicalBuilder`) is written there in the same pass.
bool read_snapshot_members(std::string_view text,
                           ObsSnapshot& out,
                           std::string* canonical = nullptr);

}  // namespace velkor::obs
