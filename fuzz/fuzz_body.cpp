// Drives the request-body reader with arbitrary bytes: parsing, the repeated-member check, the
// depth limit and the strict record decoding must never crash, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/body.hpp"
#include "models/entity.hpp"
#include "models/util.hpp"

namespace {

template <class T>
void read_as(std::string_view body) {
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
    read_as<velkor::models::HeartbeatBody>(body);
    read_as<velkor::models::RegisterEntityBody>(body);
    // Free-form values are written back out: the stored hash fields and the info document.
    if (auto entity = velkor::http::read_body<velkor::models::RegisterEntityBody>(body)) {
        (void)velkor::models::dump_compact(velkor::models::entity_info_document(*entity));
        (void)velkor::models::free_form_field(entity->endpoint);
    }
    return 0;
}
