/*
 * Extracts the peer list from an agent's stored topology, giving an empty list for absent and
 * unreadable text alike.
 */
#include "models/topology.hpp"

#include "models/json_text.hpp"

namespace velkor::models {

std::vector<std::string> stored_target_peers(const std::optional<std::string>& text) {
    if (!text) {
        return {};
    }
    auto spec = read_record<DesiredTopologySpec>(*text);
    if (!spec) {
        return {};
    }
    return std::move(spec->target_peers);
}

}  // namespace velkor::models
