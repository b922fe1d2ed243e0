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

/// No members: whatever a client sends is ignored, but the body must be a JSON object.
struct GetRedisAddressBody {};

constexpr auto json_fields(std::type_identity<GetRedisAddressBody>) {
    return std::tuple{};
}

struct GetRedisAddressResponse {
    std::string status;
    std::string redis_address;
};

constexpr auto json_fields(std::type_identity<GetRedisAddressResponse>) {
    return std::tuple{required("status", &GetRedisAddressResponse::status),
                      required("redis_address", &GetRedisAddressResponse::redis_address)};
}

}  // namespace velkor::models
