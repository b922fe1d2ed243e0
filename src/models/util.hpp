#pragma once

// Records of the utility routes: heartbeat and the Redis address for clients.

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "models/json_fields.hpp"

namespace velkor::models {

struct HeartbeatBody {
    std::string entity_type;
    std::string entity_id;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<HeartbeatBody>) {
    return std::tuple{required("entity_type", &HeartbeatBody::entity_type),
                      required("entity_id", &HeartbeatBody::entity_id),
                      optional("scope", &HeartbeatBody::scope)};
}

struct HeartbeatResponse {
    std::string status;
    std::string message;
};

constexpr auto json_fields(std::type_identity<HeartbeatResponse>) {
    return std::tuple{required("status", &HeartbeatResponse::status),
                      required("message", &HeartbeatResponse::message)};
}

}  // namespace velkor::models
