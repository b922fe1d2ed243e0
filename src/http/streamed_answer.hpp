#pragma once

// Writing a listing's answer as its pieces arrive from the bulk thread (see answer_stream.hpp),
// on a TCP socket or a TLS stream over one.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "http/answer.hpp"
#include "http/answer_stream.hpp"
#include "http/message.hpp"
#include "http/watchdog.hpp"

namespace velkor::http {

/// Closes the stream when the writer is done with it, however that went, so that a producer
/// still sending stops.
struct StreamCloser {
    std::shared_ptr<AnswerStream> stream;
    ~StreamCloser() { stream->close(); }
};

/// HTTP/1.0 knows no chunks: its answer is gathered whole and written like any other.
template <class Stream>
net::awaitable<bool> write_gathered(Stream& out,
                                    Watchdog& watchdog,
                                    fmt::memory_buffer& head,
                                    Response& res,
                                    AnswerStream& stream,
                                    unsigned version,
                                    bool keep_alive,
                                    std::chrono::steady_clock::duration limit) {
    for (;;) {
        auto piece = co_await stream.receive();
        if (piece.kind == AnswerPiece::Kind::Failed) {
            res = std::move(piece.answer);
            break;
        }
        res.body += piece.answer.body;
        if (piece.kind == AnswerPiece::Kind::Last) {
            break;
        }
    }
    watchdog.set(limit);
    auto [ec, n] = co_await write_answer(out, head, res, version, keep_alive);
    watchdog.clear();
    co_return !ec;
}

/// Writes a listing's answer as its pieces arrive: `res.body` first, then each piece as one
/// chunk. A client gets the request time for each chunk, as for a whole answer; while the next
/// piece is being produced, Redis's time limits apply instead. False when the answer did not go
/// out whole: the connection is to close, and a listing that failed half-way ends without the
/// body's end, so that no client takes a cut-off list for the whole one.
template <class Stream>
net::awaitable<bool> write_streamed(Stream& out,
                                    Watchdog& watchdog,
                                    fmt::memory_buffer& head,
                                    Response& res,
                                    unsigned version,
                                    bool keep_alive,
                                    std::chrono::steady_clock::duration limit) {
    constexpr auto kTuple = net::as_tuple(net::use_awaitable);
    StreamCloser closer{std::move(res.stream)};
    if (version < 11) {
        co_return co_await write_gathered(
            out, watchdog, head, res, *closer.stream, version, keep_alive, limit);
    }
    head.clear();
    append_chunked_response_head(head, res.status, keep_alive, res.content_type);
    watchdog.set(limit);
    auto [hec, hn] = co_await net::async_write(out, net::buffer(head.data(), head.size()), kTuple);
    fmt::memory_buffer frame;
    if (!hec) {
        std::tie(hec, hn) = co_await write_chunk(out, frame, res.body, false);
    }
    watchdog.clear();
    std::string().swap(res.body);
    if (hec) {
        co_return false;
    }
    for (;;) {
        auto piece = co_await closer.stream->receive();
        if (piece.kind == AnswerPiece::Kind::Failed) {
            co_return false;
        }
        const bool last = piece.kind == AnswerPiece::Kind::Last;
        watchdog.set(limit);
        auto [ec, n] = co_await write_chunk(out, frame, piece.answer.body, last);
        watchdog.clear();
        if (ec) {
            co_return false;
        }
        if (last) {
            co_return true;
        }
    }
}

}  // namespace velkor::http
