#pragma once

// Adapts a handler that takes a record and returns `Result<Record>` to a route: the path
// parameter and the body are extracted (or rejected) first, the result becomes JSON or the
// `AppError` answer.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "error/app_error.hpp"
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
    /// free for heartbeats meanwhile.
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

/// Runs the handler on the decoded record and writes the answer.
template <auto Handler>
net::awaitable<Response> answer(store::RedisRepo repo,
                                std::string path_param,
                                typename HandlerTraits<decltype(Handler)>::body_type body) {
    using Traits = HandlerTraits<decltype(Handler)>;
    const log::Span* span = repo.span();
    auto result = [&] {
        if constexpr (Traits::has_path_param) {
            return Handler(std::move(repo), std::move(path_param), std::move(body));
        } else {
            return Handler(std::move(repo), std::move(body));
        }
    }();
    auto outcome = co_await std::move(result);
    if (!outcome) {
        co_return error_response(outcome.error(), span);
    }
    co_return json_response(200, models::to_json_text(*outcome));
}

/// `answer` on the bulk thread with a copy of the request's span: the span itself is a local of
/// the request thread.
template <auto Handler>
net::awaitable<Response> answer_on_bulk(log::Span span,
                                        store::RedisRepo repo,
                                        std::string path_param,
                                        typename HandlerTraits<decltype(Handler)>::body_type body) {
    co_return co_await answer<Handler>(
        repo.with_span(&span), std::move(path_param), std::move(body));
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

    if constexpr (Where == Runs::OnBulkThread) {
        log::Span span = repo.span() != nullptr ? *repo.span() : log::Span();
        net::any_io_executor bulk = repo.bulk_executor();
        co_return co_await net::co_spawn(
            bulk,
            answer_on_bulk<Handler>(
                std::move(span), std::move(repo), std::move(path_param), std::move(*body)),
            net::use_awaitable);
    } else {
        co_return co_await answer<Handler>(
            std::move(repo), std::move(path_param), std::move(*body));
    }
}

}  // namespace velkor::http
