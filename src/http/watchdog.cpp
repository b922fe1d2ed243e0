#include "http/watchdog.hpp"

#include <algorithm>

namespace velkor::http {

Watchdog::Watchdog(net::ip::tcp::socket& socket, Clock::duration shortest_limit)
    : socket_(socket), timer_(socket.get_executor()), shortest_limit_(shortest_limit) {}

void Watchdog::set(Clock::duration after) {
    timed_out_ = false;
    auto now = Clock::now();
    deadline_ = now + after;
    if (deadline_ < wakes_at_) {
        // The first limit of a connection, or one shorter than the usual ones (the time to hand
        // over a refusal): wake at it, or sooner so that the next usual limit needs no re-arm.
        watch(std::min(deadline_, now + shortest_limit_));
    }
}

void Watchdog::stop() {
    ended_ = true;
    timer_.cancel();
}

void Watchdog::watch(Clock::time_point at) {
    wakes_at_ = at;
    // Replaces the wait in progress, if any; its handler sees operation_aborted.
    timer_.expires_at(at);
    timer_.async_wait([weak = self_](boost::system::error_code ec) {
        if (auto self = weak.lock()) {
            self->on_wake(ec);
        }
    });
}

// The limit has passed, or the watchdog sleeps on until the limit or for the shortest limit,
// whichever comes first. With no limit set it sleeps until the next `set` arms it: a connection
// waiting on Redis, or one whose limit has just run out, costs no wake-ups.
void Watchdog::on_wake(boost::system::error_code ec) {
    // Aborted: the wait was replaced by an earlier one, or the connection is ending.
    if (ec || ended_) {
        return;
    }
    auto now = Clock::now();
    if (deadline_ <= now) {
        deadline_ = kNever;
        timed_out_ = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
    if (deadline_ == kNever) {
        wakes_at_ = kNever;
        return;
    }
    watch(std::min(deadline_, now + shortest_limit_));
}

}  // namespace velkor::http
