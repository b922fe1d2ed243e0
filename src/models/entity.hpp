#pragma once

// Records of the entity routes, and the stored forms of an entity: its hash fields and its info
// document.

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "models/json_fields.hpp"

namespace velkor::models {

inline constexpr std::string_view kDefaultEntityType = "service";

struct RegisterEntityBody {
    std::string entity_type = std::string(kDefaultEntityType);
    std::string entity_id;
    std::string kind;
    std::optional<json> endpoint;    // absent or null: none
    json metadata = json::object();  // absent: {}; an explicit null stays null
    std::optional<json> resource;    // absent or null: none
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<RegisterEntityBody>) {
    return std::tuple{optional("entity_type", &RegisterEntityBody::entity_type),
                      required("entity_id", &RegisterEntityBody::entity_id),
                      required("kind", &RegisterEntityBody::kind),
                      optional("endpoint", &RegisterEntityBody::endpoint),
                      optional("metadata", &RegisterEntityBody::metadata),
                      optional("resource", &RegisterEntityBody::resource),
                      optional("scope", &RegisterEntityBody::scope)};
}

struct RegisterEntityResponse {
    std::string status;
    std::string message;
};

constexpr auto json_fields(std::type_identity<RegisterEntityResponse>) {
    return std::tuple{required("status", &RegisterEntityResponse::status),
                      required("message", &RegisterEntityResponse::message)};
}

struct UnregisterEntityBody {
    std::string entity_type = std::string(kDefaultEntityType);
    std::string entity_id;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<UnregisterEntityBody>) {
    return std::tuple{optional("entity_type", &UnregisterEntityBody::entity_type),
                      required("entity_id", &UnregisterEntityBody::entity_id),
                      optional("scope", &UnregisterEntityBody::scope)};
}

struct UnregisterEntityResponse {
    std::string status;
    std::string message;
};

constexpr auto json_fields(std::type_identity<UnregisterEntityResponse>) {
    return std::tuple{required("status", &UnregisterEntityResponse::status),
                      required("message", &UnregisterEntityResponse::message)};
}

struct GetEntityInfoBody {
    std::string entity_type = std::string(kDefaultEntityType);
    std::string entity_id;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<GetEntityInfoBody>) {
    return std::tuple{optional("entity_type", &GetEntityInfoBody::entity_type),
                      required("entity_id", &GetEntityInfoBody::entity_id),
                      optional("scope", &GetEntityInfoBody::scope)};
}

struct GetEntityInfoResponse {
    std::string status;
    json entity_info;  // the info document, or null
};

constexpr auto json_fields(std::type_identity<GetEntityInfoResponse>) {
    return std::tuple{required("status", &GetEntityInfoResponse::status),
                      required("entity_info", &GetEntityInfoResponse::entity_info)};
}

struct ListEntitiesBody {
    std::optional<std::string> entity_type;
    std::optional<std::string> kind;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<ListEntitiesBody>) {
    return std::tuple{optional("entity_type", &ListEntitiesBody::entity_type),
                      optional("kind", &ListEntitiesBody::kind),
                      optional("scope", &ListEntitiesBody::scope)};
}

struct ListEntitiesResponse {
    std::string status;
    std::vector<json> entities;
};

constexpr auto json_fields(std::type_identity<ListEntitiesResponse>) {
    return std::tuple{required("status", &ListEntitiesResponse::status),
                      required("entities", &ListEntitiesResponse::entities)};
}

/// The entity as one object of seven members (sorted by name, as `json` keeps them), stored in
/// the hash's `info` field and sent as the payload of its ADD event.
json entity_info_document(const RegisterEntityBody& body);

/// The hash-field text of an optional free-form value: its compact JSON, or "" for none.
std::string free_form_field(const std::optional<json>& value);

}  // namespace velkor::models
