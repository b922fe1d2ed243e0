#pragma once

// Records of the RDMA coordination routes: memory-region descriptors and the answer of the
// topology route (whose body, the topology record, is `DesiredTopologySpec`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "models/json_fields.hpp"

namespace velkor::models {

struct RegisterMrBody {
    std::string agent_name;
    std::string mr_name;
    std::uint64_t addr = 0;
    std::uint64_t length = 0;
    std::uint32_t rkey = 0;
    std::uint32_t lkey = 0;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<RegisterMrBody>) {
    return std::tuple{required("agent_name", &RegisterMrBody::agent_name),
                      required("mr_name", &RegisterMrBody::mr_name),
                      required("addr", &RegisterMrBody::addr),
                      required("length", &RegisterMrBody::length),
                      required("rkey", &RegisterMrBody::rkey),
                      optional("lkey", &RegisterMrBody::lkey),
                      optional("scope", &RegisterMrBody::scope)};
}

struct GetMrInfoBody {
    std::string src;  // the asking agent; read, never used
    std::string dst;
    std::string mr_name;
    std::optional<std::string> scope;
};

constexpr auto json_fields(std::type_identity<GetMrInfoBody>) {
    return std::tuple{required("src", &GetMrInfoBody::src),
                      required("dst", &GetMrInfoBody::dst),
                      required("mr_name", &GetMrInfoBody::mr_name),
                      optional("scope", &GetMrInfoBody::scope)};
}

/// A region's descriptor as it is handed out.
struct MrInfo {
    std::uint64_t addr = 0;
    std::uint64_t length = 0;
    std::uint32_t rkey = 0;
    std::uint32_t lkey = 0;

    bool operator==(const MrInfo&) const = default;
};

constexpr auto json_fields(std::type_identity<MrInfo>) {
    return std::tuple{required("addr", &MrInfo::addr),
                      required("length", &MrInfo::length),
                      required("rkey", &MrInfo::rkey),
                      required("lkey", &MrInfo::lkey)};
}

struct RegisterMrResponse {
    std::string status;
};

constexpr auto json_fields(std::type_identity<RegisterMrResponse>) {
    return std::tuple{required("status", &RegisterMrResponse::status)};
}

struct GetMrInfoResponse {
    std::optional<MrInfo> mr_info;  // null when there is no readable descriptor
};

constexpr auto json_fields(std::type_identity<GetMrInfoResponse>) {
    return std::tuple{optional("mr_info", &GetMrInfoResponse::mr_info)};
}

struct DesiredTopologyResponse {
    std::string status;
};

constexpr auto json_fields(std::type_identity<DesiredTopologyResponse>) {
    return std::tuple{required("status", &DesiredTopologyResponse::status)};
}

/// The stored value of a region: compact, members sorted by name (the agents read it too).
std::string stored_mr_text(const RegisterMrBody& body);

/// Reads a stored value strictly: `addr`, `length`, `rkey` and `lkey` must each be a JSON
/// integer from 0 to 2^64-1 (not negative, no fraction or exponent); other members are ignored. The
/// keys keep their low 32 bits. Nothing when the text does not qualify.
std::optional<MrInfo> read_stored_mr(std::string_view text);

}  // namespace velkor::models
