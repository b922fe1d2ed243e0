#pragma once

// The bytes of an answer and the one write that sends them, for answered requests and refusals
// alike.

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "http/message.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// The status line and header fields of an answer, up to and with the blank line, as the HTTP
/// library writes them: the fields in this order, `Connection` only where the version's default
/// does not hold, the length always (no status that forbids a body is ever answered here). Written
/// by hand because the library's serializer allocated a node per field and walked the header
/// through several buffer views on every answer.
void append_response_head(fmt::memory_buffer& out,
                          unsigned status,
                          unsigned version,
                          bool keep_alive,
                          std::string_view content_type,
                          std::string_view allow,
                          std::size_t body_size,
                          std::string_view challenge = {});

/// The same for an answer whose body follows in chunks (`Transfer-Encoding: chunked`, HTTP/1.1).
void append_chunked_response_head(fmt::memory_buffer& out,
                                  unsigned status,
                                  bool keep_alive,
                                  std::string_view content_type);

/// The buffers of `data` as one chunk of a chunked body, then the body's end when `last`. `frame`
/// holds the chunk's size line and must stay, like `data`, until the write is done.
std::array<net::const_buffer, 3> chunk_buffers(fmt::memory_buffer& frame,
                                               std::string_view data,
                                               bool last);

/// Writes one chunk on `stream` (a TCP socket or a TLS stream over one); see `chunk_buffers`.
template <class Stream>
net::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_chunk(
    Stream& stream, fmt::memory_buffer& frame, std::string_view data, bool last) {
    return net::async_write(
        stream, chunk_buffers(frame, data, last), net::as_tuple(net::use_awaitable));
}

/// The buffers of `res` whole: `head` is filled with its status line and header fields, the body
/// made valid UTF-8 in place (answers may quote what the client sent, a parser's detail or a path).
/// Both must stay where they are until the write is done.
std::array<net::const_buffer, 2> answer_buffers(fmt::memory_buffer& head,
                                                Response& res,
                                                unsigned version,
                                                bool keep_alive);

/// Writes `res` whole on `stream` (a TCP socket or a TLS stream over one); see `answer_buffers`.
/// Not a coroutine of its own, so an answer costs no frame beyond the write's.
template <class Stream>
net::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_answer(
    Stream& stream, fmt::memory_buffer& head, Response& res, unsigned version, bool keep_alive) {
    return net::async_write(
        stream, answer_buffers(head, res, version, keep_alive), net::as_tuple(net::use_awaitable));
}

}  // namespace velkor::http
