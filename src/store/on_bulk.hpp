#pragma once

// Running a listing on the bulk thread, where its connection lives and where the CPU it costs
// (replies into records, records into the answer) keeps the threads serving requests free for
// heartbeats meanwhile.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "log/span.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

namespace detail {

// The operation on the bulk thread with a span of its own: the request's span is a local of the
// request thread, so the bulk thread gets a copy rather than a pointer into that frame.
template <class T, class Op, class... Args>
net::awaitable<T> carried(std::optional<log::Span> span, RedisRepo repo, Op op, Args... args) {
    co_return co_await op(repo.with_span(span ? &*span : nullptr), std::move(args)...);
}

}  // namespace detail

/// Runs `op(repo, args...)` on the bulk executor and resumes the caller on its own. One that
/// runs there already (a route served whole on the bulk thread) runs the operation in place, so
/// that a listing makes one trip to the bulk thread, not two.
template <class T, class Op, class... Args>
net::awaitable<T> on_bulk(RedisRepo repo, Op op, Args... args) {
    const net::any_io_executor& bulk = repo.bulk_executor();
    if (bulk == co_await net::this_coro::executor) {
        co_return co_await op(std::move(repo), std::move(args)...);
    }
    std::optional<log::Span> span;
    if (repo.span() != nullptr) {
        span = *repo.span();
    }
    co_return co_await net::co_spawn(
        bulk,
        detail::carried<T>(std::move(span), std::move(repo), op, std::move(args)...),
        net::use_awaitable);
}

}  // namespace velkor::store
