#pragma once

// Adapts a handler that takes a record and returns `Result<Record>` to a route: the path
// parameter and the body are extracted (or rejected) first, the result becomes JSON or the
// `AppError` answer.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error/app_error.hpp"
#include "handlers/listing.hpp"
#include "http/answer_stream.hpp"
#include "http/body.hpp"
#include "http/error_response.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "log/span.hpp"
#include "models/json_fields.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

/// Where a route's handler runs and its answer is written, as its row in the route table says.
enum class Runs {
    /// The thread that serves the connection: everything whose cost does not grow with the data.
    OnRequestThread,
    /// The bulk thread: listings, whose records and answer grow with the number of keys. The
    /// handler and the encoding go there in one trip, so that the threads serving requests stay
    /// free for heartbeats meanwhile. Only listings (handlers that return a `Listing`) run there.
    OnBulkThread,
};

/// Bodies from this size on count towards the bytes waiting for Redis (see
/// `RedisRepo::hold_bytes`).
inline constexpr std::size_t kCountedBodySize = 16 * 1024;

template <class F>
struct HandlerTraits;

template <class Resp, class Body>
struct HandlerTraits<net::awaitable<Result<Resp>> (*)(store::RedisRepo, Body)> {
    using body_type = Body;
    using response_type = Resp;
    static constexpr bool has_path_param = false;
};

template <class Resp, class Body>
struct HandlerTraits<net::awaitable<Result<Resp>> (*)(store::RedisRepo, std::string, Body)> {
    using body_type = Body;
    using response_type = Resp;
    static constexpr bool has_path_param = true;
};

template <class Pages, class Body>
struct HandlerTraits<handlers::Listing<Pages> (*)(store::RedisRepo, Body)> {
    using body_type = Body;
    static constexpr bool has_path_param = false;
    static constexpr bool streamed = true;
};

template <class Traits>
constexpr bool is_streamed() {
    if constexpr (requires { Traits::streamed; }) {
        return Traits::streamed;
    } else {
        return false;
    }
}

/// A listing's answer is handed over in pieces of about this size: small enough that a few per
/// listing cost little, large enough that the writes stay few.
inline constexpr std::size_t kAnswerPieceBytes = 128 * 1024;

/// Produces a listing's answer on the bulk thread, page by page, into `stream`. A listing that
/// fits one piece is handed over whole (`Last`), so that it is answered like any other; a failure
/// is handed over as its error answer. Stops when the reader has gone.
template <auto Handler>
net::awaitable<void> produce_listing(log::Span span,
                                     store::RedisRepo repo,
                                     typename HandlerTraits<decltype(Handler)>::body_type body,
                                     std::shared_ptr<AnswerStream> stream) {
    auto listing = Handler(repo.with_span(&span), std::move(body));
    std::string piece = std::move(listing.open);
    bool first = true;
    while (!listing.pages.done()) {
        auto page = co_await listing.pages.next();
        if (!page) {
            // Named pieces, not braced temporaries in the call: GCC 12 destroys those twice
            // inside coroutines.
            AnswerPiece failed{AnswerPiece::Kind::Failed, error_response(page.error(), &span)};
            co_await stream->send(std::move(failed));
            co_return;
        }
        for (const auto& element : *page) {
            if (!first) {
                piece.push_back(',');
            }
            first = false;
            models::append_json(piece, element);
        }
        if (piece.size() >= kAnswerPieceBytes && !listing.pages.done()) {
            AnswerPiece part{AnswerPiece::Kind::Part,
                             json_response(200, std::exchange(piece, std::string()))};
            if (!co_await stream->send(std::move(part))) {
                co_return;
            }
        }
    }
    piece += listing.close;
    AnswerPiece last{AnswerPiece::Kind::Last, json_response(200, std::move(piece))};
    co_await stream->send(std::move(last));
}

/// Starts the listing on the bulk thread and answers with its first piece: the whole answer
/// when it fits one, else the first part with the stream that brings the rest.
template <auto Handler>
net::awaitable<Response> answer_listing(store::RedisRepo repo,
                                        typename HandlerTraits<decltype(Handler)>::body_type body) {
    const net::any_io_executor& bulk = repo.bulk_executor();
    auto stream = std::make_shared<AnswerStream>(bulk);
    log::Span span = repo.span() != nullptr ? *repo.span() : log::Span();
    net::co_spawn(bulk,
                  produce_listing<Handler>(std::move(span), repo, std::move(body), stream),
                  // A producer that ended by an exception never sends its last piece: the
                  // reader learns of it when the stream closes.
                  [stream](std::exception_ptr e) {
                      if (e) {
                          stream->close();
                      }
                  });
    auto first = co_await stream->receive();
    if (first.kind == AnswerPiece::Kind::Part) {
        first.answer.stream = std::move(stream);
    }
    co_return std::move(first.answer);
}

template <auto Handler, Runs Where = Runs::OnRequestThread>
net::awaitable<Response> json_route(store::RedisRepo repo, Request request) {
    using Traits = HandlerTraits<decltype(Handler)>;

    std::string path_param;
    if constexpr (Traits::has_path_param) {
        std::string raw = request.path_param.value_or(std::string{});
        auto decoded = decode_path_segment(raw);
        if (!decoded) {
            co_return text_response(
                400, fmt::format("Invalid URL: Cannot parse `{}` as a UTF-8 string", raw));
        }
        path_param = std::move(*decoded);
    }

    if (!is_json_content_type(request.content_type)) {
        co_return rejection_response(missing_json_content_type());
    }
    if (request.body_error_status) {
        co_return rejection_response(
            unreadable_body(*request.body_error_status, request.body_error_detail));
    }
    auto body = read_body<typename Traits::body_type>(request.body);
    if (!body) {
        co_return rejection_response(body.error());
    }
    // A request holds about its body's size while it waits for Redis. Past the bound a
    // request is answered at once, like one that found no connection, rather than queued.
    // Small ones are not counted: they hold little, and heartbeats need no shared counter.
    std::optional<store::HeldBytes> held;
    if (request.body.size() >= kCountedBodySize) {
        held = repo.hold_bytes(request.body.size());
        if (!held) {
            co_return error_response(
                AppError::internal(
                    "Redis pool: too many request bytes are waiting for Redis; try again later"),
                repo.span());
        }
    }
    // The record holds what the handler needs; the text would only double what a request
    // waiting on Redis keeps alive.
    std::string().swap(request.body);
    repo = repo.with_hang_up(request.hang_up);

    if constexpr (is_streamed<Traits>()) {
        static_assert(Where == Runs::OnBulkThread, "a listing is produced on the bulk thread");
        co_return co_await answer_listing<Handler>(std::move(repo), std::move(*body));
    } else {
        static_assert(Where == Runs::OnRequestThread, "only listings run on the bulk thread");
        const log::Span* span = repo.span();
        // The handler's own coroutine is awaited here, not one around it: a frame less on every
        // request. (A named value, not a temporary: GCC 12 miscompiles those in coroutines.)
        auto result = [&] {
            if constexpr (Traits::has_path_param) {
                return Handler(std::move(repo), std::move(path_param), std::move(*body));
            } else {
                return Handler(std::move(repo), std::move(*body));
            }
        }();
        auto outcome = co_await std::move(result);
        if (!outcome) {
            co_return error_response(outcome.error(), span);
        }
        co_return json_response(200, models::to_json_text(*outcome));
    }
}

}  // namespace velkor::http
