/*
 * Builds the bytes of HTTP/1 answers as buffers ready for a single gathered write.
 * append_head_start writes what both kinds of head share, and its two callers add either a length
 * or the chunked marker plus the blank line. answer_buffers covers a body known whole;
 * chunk_buffers covers one produced in pieces. The returned buffers only point into the caller's
 * memory, so head, frame and body must outlive the write.
 */
#include "http/answer.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <iterator>

#include "util/utf8.hpp"

namespace velkor::http {

namespace bhttp = boost::beast::http;

namespace {

void append(fmt::memory_buffer& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

void append_field(fmt::memory_buffer& out, std::string_view name, std::string_view value) {
    append(out, name);
    append(out, ": ");
    append(out, value);
    append(out, "\r\n");
}

// Everything before the body's framing field. Pieces are appended, not formatted: a format
// string is parsed on every call, and this runs for every answer.
void append_head_start(fmt::memory_buffer& out,
                       unsigned status,
                       unsigned version,
                       bool keep_alive,
                       std::string_view content_type,
                       std::string_view allow,
                       std::string_view challenge) {
    // The version is two decimal digits, major then minor, patched over positions 5 and 7: 11
    // gives "HTTP/1.1 " and 10 gives "HTTP/1.0 ". The final -1 leaves out the terminating zero.
    char start[] = "HTTP/1.1 ";
    start[5] = static_cast<char>('0' + version / 10 % 10);
    start[7] = static_cast<char>('0' + version % 10);
    append(out, std::string_view(start, sizeof start - 1));
    fmt::format_int code(status);
    append(out, std::string_view(code.data(), code.size()));
    append(out, " ");
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
    append(out, std::string_view(reason.data(), reason.size()));
    append(out, "\r\n");
    // An empty value means the field is left out, not sent blank.
    if (!content_type.empty()) {
        append_field(out, "Content-Type", content_type);
    }
    if (!allow.empty()) {
        append_field(out, "Allow", allow);
    }
    if (!challenge.empty()) {
        append_field(out, "WWW-Authenticate", challenge);
    }
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it unless told.
    if (version >= 11 && !keep_alive) {
        append(out, "Connection: close\r\n");
    } else if (version < 11 && keep_alive) {
        append(out, "Connection: keep-alive\r\n");
    }
}

}  // namespace

// Appends without clearing, so `out` must be empty if the head is to start the message. The
// closing "\r\n\r\n" ends both the length field and the head.
void append_response_head(fmt::memory_buffer& out,
                          unsigned status,
                          unsigned version,
                          bool keep_alive,
                          std::string_view content_type,
                          std::string_view allow,
                          std::size_t body_size,
                          std::string_view challenge) {
    append_head_start(out, status, version, keep_alive, content_type, allow, challenge);
    append(out, "Content-Length: ");
    fmt::format_int length(body_size);
    append(out, std::string_view(length.data(), length.size()));
    append(out, "\r\n\r\n");
}

void append_chunked_response_head(fmt::memory_buffer& out,
                                  unsigned status,
                                  bool keep_alive,
                                  std::string_view content_type) {
    // The version is fixed at 11 because chunked coding does not exist in HTTP/1.0; as a result, a
    // Connection field appears only when the connection is to close.
    append_head_start(out, status, 11, keep_alive, content_type, {}, {});
    append(out, "Transfer-Encoding: chunked\r\n\r\n");
}

std::array<net::const_buffer, 3> chunk_buffers(fmt::memory_buffer& frame,
                                               std::string_view data,
                                               bool last) {
    // Reusing `frame` overwrites the previous size line, so the write that used it must have
    // finished.
    frame.clear();
    // Chunk sizes are hexadecimal: 26 bytes give "1a\r\n". For empty data the line is still
    // formatted but not sent.
    fmt::format_to(std::back_inserter(frame), "{:x}\r\n", data.size());
    // An empty chunk would end the body: only the end itself may be one.
    const bool empty = data.empty();
    // Points only at string literals, so the tail stays valid after return. With "hello" the wire
    // carries "5\r\nhello\r\n", and as the last piece "5\r\nhello\r\n0\r\n\r\n". Empty data gives
    // just "0\r\n\r\n" when last, and otherwise no bytes at all.
    std::string_view tail;
    if (last) {
        tail = empty ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
    } else if (!empty) {
        tail = "\r\n";
    }
    return {empty ? net::const_buffer() : net::buffer(frame.data(), frame.size()),
            net::buffer(data),
            net::buffer(tail)};
}

std::array<net::const_buffer, 2> answer_buffers(fmt::memory_buffer& head,
                                                Response& res,
                                                unsigned version,
                                                bool keep_alive) {
    // Must precede the head: replacing invalid bytes can change the body's size, and
    // Content-Length has to match what is sent.
    if (!util::is_valid_utf8(res.body)) {
        res.body = util::to_valid_utf8(res.body);
    }
    head.clear();
    append_response_head(head,
                         res.status,
                         version,
                         keep_alive,
                         res.content_type,
                         res.allow,
                         res.body.size(),
                         res.challenge);
    // Neither buffer owns its bytes; changing `head` or res.body before the write completes would
    // corrupt the answer.
    return {net::buffer(head.data(), head.size()), net::buffer(res.body)};
}

}  // namespace velkor::http
