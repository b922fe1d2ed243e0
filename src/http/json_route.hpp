#pragma once

// Adapts a handler that takes a record and returns `Result<Record>` to a route: the path
// parameter and the body are extracted (or rejected) first, the result becomes JSON or the
// `AppError` answer.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "http/body.hpp"
#include "http/error_response.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "models/entity.hpp"
#include "models/json_fields.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

template <class F>
struct HandlerTraits;

template <class T>
inline constexpr bool kIsListing = false;
template <class T, class A>
inline constexpr bool kIsListing<std::vector<T, A>> = true;
template <>
inline constexpr bool kIsListing<models::ListEntitiesResponse> = true;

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

template <auto Handler>
net::awaitable<Response> json_route(store::RedisRepo repo, Request request) {
    using Traits = HandlerTraits<decltype(Handler)>;
    const log::Span* span = repo.span();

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
    // The record holds what the handler needs; the text would only double what a request
    // waiting on Redis keeps alive.
    std::string().swap(request.body);

    // A listing's answer grows with the number of keys: it is written off the request threads.
    net::any_io_executor bulk;
    if constexpr (kIsListing<typename Traits::response_type>) {
        bulk = repo.bulk_executor();
    }
    auto result = [&] {
        if constexpr (Traits::has_path_param) {
            return Handler(std::move(repo), std::move(path_param), std::move(*body));
        } else {
            return Handler(std::move(repo), std::move(*body));
        }
    }();
    auto answer = co_await std::move(result);
    if (!answer) {
        co_return error_response(answer.error(), span);
    }
    if constexpr (kIsListing<typename Traits::response_type>) {
        auto text = co_await store::run_on(bulk, [&] { return models::to_json_text(*answer); });
        co_return json_response(200, std::move(text));
    } else {
        co_return json_response(200, models::to_json_text(*answer));
    }
}

}  // namespace velkor::http
