/*
 * Passes an answer's pieces from producer to reader over a channel, turning channel errors into
 * ordinary values rather than exceptions: send gives false, and receive gives a Failed piece
 * holding a 500 answer.
 */
#include "http/answer_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::http {

net::awaitable<bool> AnswerStream::send(AnswerPiece piece) {
    auto [ec] = co_await channel_.async_send(
        boost::system::error_code(), std::move(piece), net::as_tuple(net::use_awaitable));
    co_return !ec;
}

net::awaitable<AnswerPiece> AnswerStream::receive() {
    auto [ec, piece] = co_await channel_.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) {
        AnswerPiece failed{AnswerPiece::Kind::Failed, text_response(500, "Internal Server Error")};
        co_return failed;
    }
    co_return std::move(piece);
}

}  // namespace velkor::http
