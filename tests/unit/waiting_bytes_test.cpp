/*
 * Checks the limit on request bytes that wait for Redis, first on the repository directly and then
 * through the register route. Both tests build a repository with a small bound and keep the value
 * returned by hold_bytes alive, since the bytes count for as long as it lives.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "handlers/entity.hpp"
#include "http/json_route.hpp"
#include "store/repo_state.hpp"

namespace velkor::store {
namespace {

RedisRepo repo_with_bound(net::io_context& ioc, std::size_t bound) {
    // Nothing listens on port 1: a request that got past the bound would fail to connect.
    std::array ex{ioc.get_executor()};
    return create_repo("redis://127.0.0.1:1",
                       LuaScripts::load().value(),
                       std::span<const redis::Executor>(ex),
                       {},
                       std::nullopt,
                       nullptr,
                       bound)
        .value();
}

TEST(WaitingBytes, HeldBytesCountUntilReleasedAndNeverPassTheBound) {
    net::io_context ioc;
    auto repo = repo_with_bound(ioc, 100);
    auto first = repo.hold_bytes(60);
    ASSERT_TRUE(first);
    // 60 + 41 is one byte too many. The refused request takes nothing, so the 40 bytes below still
    // fit exactly.
    EXPECT_FALSE(repo.hold_bytes(41));
    {
        auto second = repo.for_shard(0).hold_bytes(40);  // copies share the count
        EXPECT_TRUE(second);
        EXPECT_FALSE(repo.hold_bytes(1));
    }
    first.reset();
    // Passes only if both holds were given back. This one ends with its own statement, so the next
    // line fails on size alone.
    EXPECT_TRUE(repo.hold_bytes(100));
    EXPECT_FALSE(repo.hold_bytes(101));
}

TEST(WaitingBytes, ABodyPastTheBoundIsAnsweredAtOnceWithoutWaitingForRedis) {
    net::io_context ioc;
    auto repo = repo_with_bound(ioc, 64 * 1024);
    // Leaves 4 KiB free. The body below, a little over 32 KiB, would fit the bound by itself but
    // not on top of this.
    auto held = repo.hold_bytes(60 * 1024);  // requests already waiting
    ASSERT_TRUE(held);
    http::Request request;
    request.method = http::Method::Post;
    request.target = "/register";
    request.content_type = "application/json";
    request.body = R"({"entity_type":"engine","entity_id":"e1","kind":"k","metadata":{"blob":")" +
                   std::string(32 * 1024, 'x') + R"("}})";
    http::Response res;
    net::co_spawn(ioc,
                  http::json_route<&handlers::register_entity>(repo, std::move(request)),
                  [&](std::exception_ptr e, http::Response r) {
                      // The refusal must arrive as a response, not as an exception leaving the
                      // coroutine.
                      EXPECT_FALSE(e);
                      res = std::move(r);
                  });
    ioc.run();
    EXPECT_EQ(res.status, 500u);
    // The text matters as well as the status, because it names the bound as the reason.
    EXPECT_NE(res.body.find("too many request bytes are waiting for Redis"), std::string::npos)
        << res.body;
}

}  // namespace
}  // namespace velkor::store
