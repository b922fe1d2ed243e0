#include "redis/request.hpp"

namespace velkor::redis {

namespace {

void append_line(std::string& out, char kind, std::size_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), n);
    out.push_back(kind);
    out.append(digits, end);
    out.append("\r\n");
}

}  // namespace

void Request::begin_command(std::size_t argc) {
    append_line(payload_, '*', argc);
}

void Request::bulk(std::string_view text) {
    append_line(payload_, '$', text.size());
    payload_.append(text);
    payload_.append("\r\n");
}

}  // namespace velkor::redis
