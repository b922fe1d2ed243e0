// Drives the RESP reply reader with arbitrary bytes, fed in uneven pieces, and reads every
// reply as each shape the store asks for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "redis/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor::redis;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    resp::Parser parser;
    std::size_t piece = size == 0 ? 1 : (data[0] % 7) + 1;
    for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
        parser.feed(bytes.substr(pos, piece));
        for (;;) {
            auto next = parser.next();
            if (!next || !*next) {
                break;
            }
            RespValue v = std::move(**next);
            (void)as_integer(v);
            (void)as_optional_string(v);
            (void)as_string_list(v);
            (void)as_optional_string_list(v);
            (void)as_string_map(v);
        }
        if (!parser.next()) {
            break;
        }
    }
    return 0;
}
