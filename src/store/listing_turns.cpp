/*
 * Lets one listing at a time through, using a flag and a queue of suspended coroutines. Releasing
 * a turn wakes the waiter at the front while the flag stays set, so a newcomer cannot slip in
 * ahead of it. Nothing is locked, so all of it must run on the bulk executor.
 */
#include "store/listing_turns.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.hpp"
#include "store/repo_state.hpp"

namespace velkor::store {

// Lives in the frame of the waiting coroutine. The queue only borrows its address, which must be
// out of the queue before the frame goes.
struct ListingTurns::Waiter {
    net::steady_timer wake;
    bool handed = false;
};

void ListingTurns::Turn::release() {
    if (turns_ != nullptr) {
        std::exchange(turns_, nullptr)->pass_on();
    }
}

void ListingTurns::pass_on() {
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    // Set before the wake, because `cancel` only schedules the resumption: a frame destroyed in
    // between must know that it owns a turn to pass on.
    next->handed = true;
    next->wake.cancel();
}

net::awaitable<ListingTurns::Turn> ListingTurns::take() {
    if (!busy_) {
        busy_ = true;
        co_return Turn(this);
    }
    Waiter waiter{
        net::steady_timer(co_await net::this_coro::executor, net::steady_timer::time_point::max())};
    waiting_.push_back(&waiter);
    // A waiter whose frame is destroyed before it resumes (the run is ending) leaves the line,
    // or passes on the turn it was handed.
    struct Leave {
        ListingTurns* turns;
        Waiter* waiter;
        bool resumed = false;
        ~Leave() {
            if (resumed) {
                return;
            }
            if (waiter->handed) {
                turns->pass_on();
            } else {
                std::erase(turns->waiting_, waiter);
            }
        }
    } leave{this, &waiter};
    co_await waiter.wake.async_wait(net::as_tuple(net::use_awaitable));
    leave.resumed = true;
    co_return Turn(this);
}

net::awaitable<Result<ListingTurns::Turn>> take_listing_turn(RedisRepo repo) {
    auto turn = co_await repo.state().listing_turns->take();
    // Returning the error destroys `turn`, which wakes the next listing.
    if (repo.hang_up().happened()) {
        log::info(log::Target::RedisRepo,
                  repo.span(),
                  "Listing dropped: the client hung up before it was sent to Redis");
        co_return AppError::internal("the client hung up before the listing was sent to Redis");
    }
    co_return std::move(turn);
}

}  // namespace velkor::store
