#include "http/watchdog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace velkor::http {
namespace {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// One end of a loopback connection with its watchdog, on a context of its own.
struct Watched {
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
    tcp::socket client{ioc};
    tcp::socket server{ioc};
    std::shared_ptr<Watchdog> watchdog;

    explicit Watched(std::chrono::steady_clock::duration shortest_limit) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        watchdog = std::make_shared<Watchdog>(server, shortest_limit);
        watchdog->attach(watchdog);
    }
};

TEST(Watchdog, ALimitThatRunsOutCancelsWhatTheSocketIsDoing) {
    Watched w(10ms);
    boost::system::error_code read_error;
    char byte;
    w.server.async_read_some(net::buffer(&byte, 1),
                             [&](boost::system::error_code ec, std::size_t) { read_error = ec; });
    w.watchdog->set(20ms);
    w.ioc.run_for(500ms);
    EXPECT_EQ(read_error, net::error::operation_aborted);
    EXPECT_TRUE(w.watchdog->timed_out());
}

// Between limits (a request waiting on Redis, a limit that has run out) nothing wakes: the context
// runs out of work instead of handling a wake-up every shortest limit.
TEST(Watchdog, NoWakeUpsWhileNoLimitIsSet) {
    {
        Watched w(10ms);
        w.watchdog->set(10ms);
        w.watchdog->clear();
        EXPECT_LE(w.ioc.run_for(300ms), 2u);
    }
    {
        Watched w(10ms);
        w.watchdog->set(10ms);
        EXPECT_LE(w.ioc.run_for(300ms), 2u);
        EXPECT_TRUE(w.watchdog->timed_out());
        // Armed again by the next limit.
        char byte;
        boost::system::error_code read_error;
        w.server.async_read_some(
            net::buffer(&byte, 1),
            [&](boost::system::error_code ec, std::size_t) { read_error = ec; });
        w.watchdog->set(20ms);
        w.ioc.restart();
        w.ioc.run_for(500ms);
        EXPECT_EQ(read_error, net::error::operation_aborted);
    }
}

}  // namespace
}  // namespace velkor::http
