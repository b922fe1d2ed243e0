// Drives the request-body reader with arbitrary bytes: parsing, the repeated-member check, the
// depth limit and the strict record decoding must never crash, whatever arrives, and the plain
// reader must never give a record the full reader would not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/body.hpp"
#include "models/entity.hpp"
#include "models/peer.hpp"
#include "models/rdma.hpp"
#include "models/topology.hpp"
#include "models/util.hpp"

namespace {

template <class T>
void read_as(std::string_view body) {
    // A body the plain reader takes must give the full reader's record.
    if (auto plain = velkor::models::read_plain_record<T>(body)) {
        auto full = velkor::http::read_body_document<T>(body);
        if (!full || velkor::models::to_json_text(*full) != velkor::models::to_json_text(*plain)) {
            __builtin_trap();
        }
    }
    auto record = velkor::http::read_body<T>(body);
    if (record) {
        (void)velkor::models::to_json_text(*record);
    } else {
        (void)record.error().message.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)velkor::http::is_json_content_type(body);
    using namespace velkor::models;
    read_as<HeartbeatBody>(body);
    read_as<GetRedisAddressBody>(body);
    read_as<StartPeerAgentBody>(body);
    read_as<QueryBody>(body);
    read_as<CleanupBody>(body);
    read_as<RegisterMrBody>(body);
    read_as<GetMrInfoBody>(body);
    read_as<DesiredTopologySpec>(body);
    read_as<UnregisterEntityBody>(body);
    read_as<GetEntityInfoBody>(body);
    read_as<ListEntitiesBody>(body);
    // Free-form values are written back out: the stored hash fields and the info document.
    if (auto entity = velkor::http::read_body<RegisterEntityBody>(body)) {
        (void)dump_compact(entity_info_document(*entity));
        (void)free_form_field(entity->endpoint);
    }
    return 0;
}
