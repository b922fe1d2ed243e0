#pragma once

// An agent's topology record: the body of the topology route and, in the same form, the stored
// topology of the agent (which the agent cleanup reads back).

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "models/json_fields.hpp"

namespace velkor::models {

struct DesiredTopologySpec {
    std::vector<std::string> target_peers;
    std::optional<std::string> min_bw;
    bool symmetric = false;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<DesiredTopologySpec>) {
    return std::tuple{required("target_peers", &DesiredTopologySpec::target_peers),
                      optional("min_bw", &DesiredTopologySpec::min_bw),
                      optional("symmetric", &DesiredTopologySpec::symmetric),
                      optional("scope", &DesiredTopologySpec::scope)};
}

/// The `target_peers` of a stored topology, read with the same rules as a request body; empty
/// when there is no value or it does not read as a topology.
std::vector<std::string> stored_target_peers(const std::optional<std::string>& text);

}  // namespace velkor::models
