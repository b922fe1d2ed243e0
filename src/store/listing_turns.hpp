#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>

#include "error/app_error.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

namespace net = boost::asio;

/// Listings send their commands one listing at a time, in arrival order, on the bulk thread. The
/// bulk connection writes one request at a time anyway; taking turns here rather than in the
/// connection's queue lets a listing look, when its turn comes, whether its client is still there,
/// so that a listing nobody waits for is dropped before its KEYS is sent instead of holding up
/// every listing behind it. The turn is given back once the replies are in: turning them into
/// records overlaps the next listing's round trips. Used only from the bulk executor.
class ListingTurns {
public:
    /// Held while the listing talks to Redis; the next listing goes on when it is destroyed.
    class Turn {
    public:
        explicit Turn(ListingTurns* turns) : turns_(turns) {}
        Turn(Turn&& other) noexcept : turns_(other.turns_) { other.turns_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn() { release(); }
        /// Gives the turn back early.
        void release();

    private:
        ListingTurns* turns_;
    };

    /// Waits for the listings ahead to finish their commands.
    net::awaitable<Turn> take();

private:
    struct Waiter;
    void pass_on();

    bool busy_ = false;
    std::deque<Waiter*> waiting_;
};

/// Waits for the listing's turn (see `ListingTurns`); an error instead when the client has hung
/// up by then, and nothing is sent. On the bulk executor.
net::awaitable<Result<ListingTurns::Turn>> take_listing_turn(RedisRepo repo);

}  // namespace velkor::store
