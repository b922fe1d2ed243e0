/*
 * Pairs each peer-agent request, reply and listing entry with a json_fields overload that lists
 * its JSON names beside pointers to its members. The std::type_identity argument only selects the
 * overload, so generic code such as read_plain_record can fetch the table at compile time without
 * an object. That reader starts from a default-constructed record and fills in what the text
 * holds, so an absent member that is not required keeps its initializer. A member added to a
 * struct is not read until its table lists it too.
 */
#pragma once

// Records of the peer-agent routes: registration, listing and cleanup.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "models/json_fields.hpp"

namespace velkor::models {

/// The name prefix of agents registered without an alias.
inline std::string default_name_prefix() {
    return "agent";
}

struct StartPeerAgentBody {
    std::optional<std::string> alias;
    std::optional<std::string> device;
    std::optional<std::uint32_t> ib_port;
    std::optional<std::string> link_type;
    std::string address;
    std::string name_prefix = default_name_prefix();
    std::optional<std::string> scope;
    /// Any JSON value; null counts as absent.
    std::optional<json> resource;
};

// Only `address` must be present; a body with nothing else keeps the "agent" prefix and leaves the
// other members empty. The plain reader checks numbers against the member's type, so an `ib_port`
// of 4294967296 is one too large and goes to the full reader. So does a body with a `resource`,
// because the plain reader does not read JSON documents.
constexpr auto json_fields(std::type_identity<StartPeerAgentBody>) {
    return std::tuple{optional("alias", &StartPeerAgentBody::alias),
                      optional("device", &StartPeerAgentBody::device),
                      optional("ib_port", &StartPeerAgentBody::ib_port),
                      optional("link_type", &StartPeerAgentBody::link_type),
                      required("address", &StartPeerAgentBody::address),
                      optional("name_prefix", &StartPeerAgentBody::name_prefix),
                      optional("scope", &StartPeerAgentBody::scope),
                      optional("resource", &StartPeerAgentBody::resource)};
}

struct StartPeerAgentResponse {
    std::string status;
    std::string name;
    std::string redis_address;
    /// Echoed back; left out when the request had none.
    std::optional<json> resource;
};

constexpr auto json_fields(std::type_identity<StartPeerAgentResponse>) {
    return std::tuple{required("status", &StartPeerAgentResponse::status),
                      required("name", &StartPeerAgentResponse::name),
                      required("redis_address", &StartPeerAgentResponse::redis_address),
                      skip_if_none("resource", &StartPeerAgentResponse::resource)};
}

// With no required member, `{}` is a complete body and leaves `scope` empty.
struct QueryBody {
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<QueryBody>) {
    return std::tuple{optional("scope", &QueryBody::scope)};
}

/// One registered agent as the listing shows it.
struct PeerAgent {
    std::string name;
    std::string device;
    // Serves records built in code: the table marks the port as required, so read_plain_record
    // refuses a text without it instead of falling back on 1.
    std::uint32_t ib_port = 1;
    std::string link_type;
    std::string address;
    std::optional<json> resource;
    // Required and a list, which the plain reader never accepts, so reading a PeerAgent always
    // needs the full reader.
    std::vector<std::string> memory_keys;
};

constexpr auto json_fields(std::type_identity<PeerAgent>) {
    return std::tuple{required("name", &PeerAgent::name),
                      required("device", &PeerAgent::device),
                      required("ib_port", &PeerAgent::ib_port),
                      required("link_type", &PeerAgent::link_type),
                      required("address", &PeerAgent::address),
                      optional("resource", &PeerAgent::resource),
                      required("memory_keys", &PeerAgent::memory_keys)};
}

// The plain reader checks presence and type only, so an empty `agent_name` still reads as a valid
// record.
struct CleanupBody {
    std::string agent_name;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<CleanupBody>) {
    return std::tuple{required("agent_name", &CleanupBody::agent_name),
                      optional("scope", &CleanupBody::scope)};
}

struct CleanupResponse {
    std::string status;
    std::string message;
};

constexpr auto json_fields(std::type_identity<CleanupResponse>) {
    return std::tuple{required("status", &CleanupResponse::status),
                      required("message", &CleanupResponse::message)};
}

}  // namespace velkor::models
