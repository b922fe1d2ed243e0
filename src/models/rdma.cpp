#include "models/rdma.hpp"

namespace velkor::models {

namespace {

// The stored form: every member a 64-bit unsigned integer, in ascending name order.
struct StoredMr {
    std::uint64_t addr = 0;
    std::uint64_t length = 0;
    std::uint64_t lkey = 0;
    std::uint64_t rkey = 0;
};

constexpr auto json_fields(std::type_identity<StoredMr>) {
    return std::tuple{required("addr", &StoredMr::addr),
                      required("length", &StoredMr::length),
                      required("lkey", &StoredMr::lkey),
                      required("rkey", &StoredMr::rkey)};
}

}  // namespace

std::string stored_mr_text(const RegisterMrBody& body) {
    return to_json_text(StoredMr{body.addr, body.length, body.lkey, body.rkey});
}

std::optional<MrInfo> read_stored_mr(std::string_view text) {
    // Integers beyond 64 bits and numbers with a fraction or exponent parse as floats, which
    // the u64 reader refuses; so does a negative integer.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    auto stored = decode_record<StoredMr>(parsed);
    if (!stored) {
        return std::nullopt;
    }
    return MrInfo{stored->addr,
                  stored->length,
                  static_cast<std::uint32_t>(stored->rkey),
                  static_cast<std::uint32_t>(stored->lkey)};
}

}  // namespace velkor::models
