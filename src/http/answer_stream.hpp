#pragma once

// A listing's answer on its way from the bulk thread, where it is produced a piece at a time, to
// the connection's thread, which writes each piece as it comes: the service holds a few pieces
// per listing, never the whole answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// One message from the producer.
struct AnswerPiece {
    enum class Kind {
        /// More of the body follows.
        Part,
        /// The body's last bytes.
        Last,
        /// The listing failed: `answer` is the error answer, for when nothing was written yet.
        Failed,
    };
    Kind kind = Kind::Failed;
    Response answer;
};

/// Hand-over of an answer's pieces between two threads. At most one piece waits in it, so a
/// producer ahead of its reader waits rather than piling up text.
class AnswerStream {
public:
    explicit AnswerStream(const net::any_io_executor& ex) : channel_(ex, 1) {}

    /// Producer side: false once the reader has gone (the listing should stop).
    net::awaitable<bool> send(AnswerPiece piece);
    /// Reader side: the next piece; `Failed` when the producer ended without its last piece.
    net::awaitable<AnswerPiece> receive();
    /// Reader side: the answer is no longer wanted.
    void close() { channel_.close(); }

private:
    net::experimental::concurrent_channel<void(boost::system::error_code, AnswerPiece)> channel_;
};

}  // namespace velkor::http
