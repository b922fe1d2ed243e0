/*
 * Encodes commands as RESP and lays out the bytes to send. Ordinary arguments are copied into one
 * string, while a shared text leaves only its offset there and is joined in again when the buffers
 * are listed.
 */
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
    append_line(payload_.bytes, '*', argc);
}

void Request::bulk(std::string_view text) {
    append_line(payload_.bytes, '$', text.size());
    payload_.bytes.append(text);
    payload_.bytes.append("\r\n");
}

void Request::shared(const SharedText& text) {
    append_line(payload_.bytes, '$', text->size());
    // The offset lies after the length line and before the closing CRLF. With "*1\r\n$3\r\n"
    // already written, a shared "abc" gets offset 8, so `buffers` lists bytes 0 to 8, "abc", then
    // the rest.
    payload_.splices.push_back({payload_.bytes.size(), text});
    payload_.bytes.append("\r\n");
}

void Request::Payload::buffers(std::vector<boost::asio::const_buffer>& out) const {
    std::size_t from = 0;
    for (const auto& splice : splices) {
        out.emplace_back(bytes.data() + from, splice.offset - from);
        out.emplace_back(splice.text->data(), splice.text->size());
        from = splice.offset;
    }
    out.emplace_back(bytes.data() + from, bytes.size() - from);
}

std::string Request::Payload::flat() const {
    std::vector<boost::asio::const_buffer> parts;
    buffers(parts);
    std::string out;
    out.reserve(boost::asio::buffer_size(parts));
    for (const auto& part : parts) {
        out.append(static_cast<const char*>(part.data()), part.size());
    }
    return out;
}

}  // namespace velkor::redis
