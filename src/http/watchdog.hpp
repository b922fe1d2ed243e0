#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace velkor::http {

namespace net = boost::asio;

/// One time limit at a time for a connection's socket. The request path only sets and clears the
/// deadline; the timer wakes no later than it, and when it has passed cancels the operation in
/// progress on the socket and marks the connection timed out. Re-arming or cancelling a timer
/// several times per request costs a handler each, so the timer is only moved when a limit ends
/// before the watchdog would wake anyway. Everything here runs on the socket's executor, one
/// handler at a time.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    /// `shortest_limit` is the shortest limit the request path sets: the watchdog never sleeps
    /// longer than this past its last wake, so that a limit set afresh is never earlier than the
    /// wake-up.
    Watchdog(net::ip::tcp::socket& socket, Clock::duration shortest_limit);

    /// The watchdog as its owner holds it (an aliasing pointer into the owner): a wake-up keeps
    /// nothing alive, and does nothing once the owner is gone. Given once, before `set`.
    void attach(std::weak_ptr<Watchdog> self) { self_ = std::move(self); }

    /// The operation in progress must end within `after` from now.
    void set(Clock::duration after);
    /// No limit until the next `set`.
    void clear() { deadline_ = kNever; }
    /// The last limit set ran out (and cancelled what the socket was doing).
    bool timed_out() const { return timed_out_; }
    /// The connection is closing: a wake-up already on its way does not set another.
    void stop();

private:
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    void watch(Clock::time_point at);
    void on_wake(boost::system::error_code ec);

    net::ip::tcp::socket& socket_;
    net::steady_timer timer_;
    std::weak_ptr<Watchdog> self_;
    Clock::duration shortest_limit_;
    Clock::time_point deadline_ = kNever;
    Clock::time_point wakes_at_ = kNever;
    bool timed_out_ = false;
    bool ended_ = false;
};

}  // namespace velkor::http
