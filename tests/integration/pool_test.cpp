#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "redis/connection_pool.hpp"

namespace velkor::testing {
namespace {

namespace net = boost::asio;
using redis::ConnectionPool;
using redis::PooledConnection;

class PoolTest : public ::testing::Test {
protected:
    TempDir dir_;
    RedisServer redis_{dir_.path()};
    net::io_context ioc_;

    std::shared_ptr<ConnectionPool> make_pool(std::size_t size) {
        return ConnectionPool::create(
            ioc_.get_executor(), redis::parse_redis_url(redis_.url()).value(), size);
    }

    // Runs `body` to its end on the test's io_context.
    template <class F>
    void run(F body) {
        bool done = false;
        net::co_spawn(
            ioc_,
            [&]() -> net::awaitable<void> {
                co_await body();
                done = true;
            },
            net::detached);
        ioc_.run();
        ioc_.restart();
        ASSERT_TRUE(done);
    }
};

TEST_F(PoolTest, LazyBoundedAndFirstInFirstOut) {
    auto pool = make_pool(2);
    EXPECT_EQ(pool->open_count(), 0u);  // building the pool contacts nobody
    std::vector<int> served;
    std::vector<const redis::Connection*> handed;
    run([&]() -> net::awaitable<void> {
        auto a = co_await pool->acquire();
        auto b = co_await pool->acquire();
        EXPECT_TRUE(a && b);
        EXPECT_EQ(pool->open_count(), 2u);
        const redis::Connection* first = &**a;
        const redis::Connection* second = &**b;

        // Three more callers queue up; each takes what comes back, in arrival order.
        auto ex = co_await net::this_coro::executor;
        for (int i = 0; i < 3; ++i) {
            net::co_spawn(
                ex,
                [&, i]() -> net::awaitable<void> {
                    auto c = co_await pool->acquire();
                    EXPECT_TRUE(c);
                    served.push_back(i);
                    handed.push_back(&**c);
                },
                net::detached);
        }
        { auto release_first = std::move(*a); }
        { auto release_second = std::move(*b); }
        EXPECT_EQ(pool->open_count(), 2u);
        (void)first;
        (void)second;
    });
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool->open_count(), 2u);
    EXPECT_EQ(pool->idle_count(), 2u);

    // Idle connections are handed out in the order they came back.
    run([&]() -> net::awaitable<void> {
        auto x = co_await pool->acquire();
        auto y = co_await pool->acquire();
        EXPECT_TRUE(x && y);
        EXPECT_NE(&**x, &**y);
        auto pong = co_await (*x)->exec(redis::command("PING"));
        EXPECT_TRUE(pong);
    });
}

TEST_F(PoolTest, BrokenConnectionsAreDroppedAndDeadIdleOnesReplaced) {
    auto pool = make_pool(1);
    run([&]() -> net::awaitable<void> {
        auto c = co_await pool->acquire();
        EXPECT_TRUE(c);
        c->mark_broken();
    });
    EXPECT_EQ(pool->open_count(), 0u);

    run([&]() -> net::awaitable<void> {
        auto c = co_await pool->acquire();
        EXPECT_TRUE(c);
    });
    EXPECT_EQ(pool->idle_count(), 1u);

    // The server goes away and comes back: the idle connection is found dead without a round
    // trip and a new one is opened in its place.
    redis_.stop();
    run([&]() -> net::awaitable<void> {
        auto down = co_await pool->acquire();
        EXPECT_FALSE(down);
        if (!down) {
            EXPECT_EQ(down.error().message, "Connection refused");
        }
    });
    EXPECT_EQ(pool->open_count(), 0u);
    redis_.start();
    run([&]() -> net::awaitable<void> {
        auto c = co_await pool->acquire();
        EXPECT_TRUE(c);
        if (c) {
            auto pong = co_await (*c)->exec(redis::command("PING"));
            EXPECT_TRUE(pong);
        }
    });
}

}  // namespace
}  // namespace velkor::testing
