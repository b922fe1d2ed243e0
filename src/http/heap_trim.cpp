/*
 * Sets malloc's mapping threshold for the whole process, then starts a detached coroutine that
 * waits ten seconds, trims the heap and repeats until its timer wait fails.
 */
#include "http/heap_trim.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace velkor::http {

namespace net = boost::asio;

namespace {

constexpr auto kHeapTrimInterval = std::chrono::seconds(10);
constexpr int kMappedAllocationSize = 64 * 1024;

net::awaitable<void> trim_heap_now_and_then() {
    net::steady_timer tick(co_await net::this_coro::executor);
    for (;;) {
        tick.expires_after(kHeapTrimInterval);
        auto [ec] = co_await tick.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) {
            co_return;
        }
        ::malloc_trim(0);
    }
}

}  // namespace

// Setting the threshold explicitly also turns off glibc's own adjustment, which would raise it as
// larger mapped blocks are freed.
void return_freed_memory(net::io_context::executor_type ex) {
    ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationSize);
    net::co_spawn(ex, trim_heap_now_and_then(), net::detached);
}

}  // namespace velkor::http
