#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "fixture.hpp"
#include "models/entity.hpp"
#include "models/peer.hpp"
#include "redis/client.hpp"
#include "store/agents.hpp"
#include "store/entities.hpp"
#include "store/repo_state.hpp"

namespace velkor::testing {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using redis::Client;
using redis::ClientOptions;
using redis::Request;

class RedisClientTest : public ::testing::Test {
protected:
    TempDir dir_;
    RedisServer redis_{dir_.path()};
    RedisClient seed_{redis_.port()};
    net::io_context ioc_;

    // Sends `signal` to this test's own redis-server, as it reports its pid.
    void signal_redis(int signal) {
        redis_pid_ = seed_.server_pid();
        ASSERT_GT(redis_pid_, 1);
        ::kill(redis_pid_, signal);
    }
    void resume_redis() { ::kill(redis_pid_, SIGCONT); }
    pid_t redis_pid_ = 0;

    std::shared_ptr<Client> make_client(std::chrono::milliseconds timeout = 5000ms,
                                        std::string url = {}) {
        ClientOptions options;
        options.timeout = timeout;
        return Client::create(ioc_.get_executor(),
                              redis::parse_redis_url(url.empty() ? redis_.url() : url).value(),
                              options);
    }

    // Runs every coroutine to its end on one thread, as each of the server's threads runs its
    // client. The client's open connections keep reading, so the context is stopped once the
    // last body is done.
    void run(std::vector<std::function<net::awaitable<void>()>> bodies) {
        std::atomic<std::size_t> done = 0;
        const std::size_t total = bodies.size();
        for (auto& body : bodies) {
            net::co_spawn(
                ioc_,
                [this, &done, total, body]() -> net::awaitable<void> {
                    co_await body();
                    if (++done == total) {
                        ioc_.stop();
                    }
                },
                net::detached);
        }
        ioc_.run();
        ioc_.restart();
        ASSERT_EQ(done.load(), bodies.size());
    }
    void run(std::function<net::awaitable<void>()> body) {
        run(std::vector<std::function<net::awaitable<void>()>>{std::move(body)});
    }
};

// Many operations of different reply shapes share the client's pipelined connections (both lanes);
// replies of its own commands, in its own order.
TEST_F(RedisClientTest, RepliesNeverReachAnotherOperation) {
    auto client = make_client();
    constexpr int kOps = 400;
    for (int i = 0; i < kOps; ++i) {
        auto n = std::to_string(i);
        seed_.command({"SET", "n:" + n, std::to_string(i * 1000)});
        seed_.command({"SET", "s:" + n, "text-" + n});
        seed_.command({"HSET", "h:" + n, "field", n, "other", "x" + n});
    }
    std::atomic<int> checked = 0;
    std::vector<std::function<net::awaitable<void>()>> ops;
    for (int i = 0; i < kOps; ++i) {
        ops.push_back([&, i]() -> net::awaitable<void> {
            auto n = std::to_string(i);
            auto lease =
                co_await client->acquire(i % 7 == 0 ? redis::Lane::Bulk : redis::Lane::Short);
            EXPECT_TRUE(lease);
            if (!lease) {
                co_return;
            }
            switch (i % 5) {
                case 0: {
                    auto v = co_await lease->exec_as<std::int64_t>(Request("INCR", "n:" + n));
                    EXPECT_EQ(v.value(), i * 1000 + 1);
                    break;
                }
                case 1: {
                    auto v = co_await lease->exec_as<std::optional<std::string>>(
                        Request("GET", "s:" + n));
                    EXPECT_EQ(v.value(), "text-" + n);
                    auto none = co_await lease->exec_as<std::optional<std::string>>(
                        Request("GET", "missing:" + n));
                    EXPECT_EQ(none.value(), std::nullopt);
                    break;
                }
                case 2: {
                    auto v =
                        co_await lease->exec_as<redis::StringMap>(Request("HGETALL", "h:" + n));
                    EXPECT_EQ(v.value(), (redis::StringMap{{"field", n}, {"other", "x" + n}}));
                    break;
                }
                case 3: {
                    // A batch with an error reply in the middle: the error is that command's
                    // reply, and the commands after it still get theirs.
                    Request batch;
                    batch.push("HGET", "s:" + n, "field");
                    batch.push("HGET", "h:" + n, "other");
                    batch.push("KEYS", "h:" + n);
                    auto replies = co_await lease->exec_batch(std::move(batch));
                    EXPECT_TRUE(replies);
                    if (replies && replies->size() == 3) {
                        auto wrong = redis::as_string((*replies)[0]);
                        EXPECT_FALSE(wrong);
                        EXPECT_EQ(redis::as_string((*replies)[1]).value(), "x" + n);
                        EXPECT_EQ(redis::as_string_list((*replies)[2]).value(),
                                  std::vector<std::string>{"h:" + n});
                    }
                    break;
                }
                default: {
                    auto e = co_await lease->exec_as<std::int64_t>(Request("INCR", "s:" + n));
                    EXPECT_FALSE(e);
                    EXPECT_EQ(e.error().kind, redis::RedisError::Kind::Reply);
                    auto v = co_await lease->exec_as<std::string>(Request("ECHO", n));
                    EXPECT_EQ(v.value(), n);
                }
            }
            ++checked;
        });
    }
    run(std::move(ops));
    EXPECT_EQ(checked.load(), kOps);
    EXPECT_GT(client->stats().commands_sent.load(), client->stats().writes.load());
}

// Redis runs every command a connection has sent before it serves another client. Long commands
// queued on the bulk lane therefore go out one at a time, so that a short command waits for one
// of them at most, not for the whole queue.
TEST_F(RedisClientTest, ShortCommandsWaitForOneLongBulkCommandAtMost) {
    auto client = make_client();
    // About 250 ms of work inside Redis.
    const std::string spin =
        "local t = redis.call('TIME') local from = t[1] * 1000000 + t[2] "
        "repeat t = redis.call('TIME') until t[1] * 1000000 + t[2] - from > 250000 return 1";
    run([&]() -> net::awaitable<void> {
        auto lease = co_await client->acquire();
        EXPECT_TRUE(lease && co_await lease->exec(Request("PING")));
    });
    constexpr int kLong = 6;
    std::atomic<int> long_done = 0;
    std::chrono::steady_clock::duration short_wait{};
    std::vector<std::function<net::awaitable<void>()>> ops;
    for (int i = 0; i < kLong; ++i) {
        ops.push_back([&]() -> net::awaitable<void> {
            auto lease = co_await client->acquire(redis::Lane::Bulk);
            EXPECT_TRUE(lease);
            if (lease) {
                auto reply = co_await lease->exec_as<std::int64_t>(Request("EVAL", spin, "0"));
                EXPECT_TRUE(reply && *reply == 1);
                ++long_done;
            }
        });
    }
    ops.push_back([&]() -> net::awaitable<void> {
        // Once the first long command runs.
        net::steady_timer t(co_await net::this_coro::executor, 100ms);
        co_await t.async_wait(net::use_awaitable);
        auto lease = co_await client->acquire();
        auto sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(lease && co_await lease->exec(Request("PING")));
        short_wait = std::chrono::steady_clock::now() - sent;
    });
    run(std::move(ops));
    EXPECT_EQ(long_done.load(), kLong);
    // Behind the whole queue it would be about 1.4 s.
    EXPECT_LT(short_wait, 700ms) << std::chrono::duration<double>(short_wait).count() << " s";
}

// Redis dies with commands of many operations on the wire: each of them fails, and the next
// operation gets a new connection.
TEST_F(RedisClientTest, LostConnectionFailsEveryWaiterAndTheNextOperationRecovers) {
    auto client = make_client();
    run([&]() -> net::awaitable<void> {
        auto lease = co_await client->acquire();
        EXPECT_TRUE(lease && co_await lease->exec(Request("PING")));
    });
    signal_redis(SIGSTOP);
    std::atomic<int> failed = 0;
    std::vector<std::function<net::awaitable<void>()>> ops;
    for (int i = 0; i < 50; ++i) {
        ops.push_back([&, i]() -> net::awaitable<void> {
            auto lease = co_await client->acquire();
            EXPECT_TRUE(lease);
            Request batch;
            for (int k = 0; k <= i; ++k) {
                batch.push("INCR", "lost");
            }
            auto replies = co_await lease->exec_batch(std::move(batch));
            if (!replies) {
                EXPECT_EQ(replies.error().kind, redis::RedisError::Kind::Io);
                ++failed;
            }
        });
    }
    ops.push_back([&]() -> net::awaitable<void> {
        // Once everything is on the wire, the server goes away.
        net::steady_timer t(co_await net::this_coro::executor, 200ms);
        co_await t.async_wait(net::use_awaitable);
        redis_.stop();
    });
    run(std::move(ops));
    EXPECT_EQ(failed.load(), 50);

    redis_.start();
    run([&]() -> net::awaitable<void> {
        auto lease = co_await client->acquire();
        EXPECT_TRUE(lease);
        if (lease) {
            EXPECT_EQ((co_await lease->exec_as<std::string>(Request("PING"))).value(), "PONG");
        }
    });
}

// A stalled server: each wait ends at the time limit, the connection is dropped, nothing held
// back is sent once the server resumes, and the client works again afterwards.
TEST_F(RedisClientTest, TimeLimitsAgainstAStalledServer) {
    auto client = make_client(300ms);
    run([&]() -> net::awaitable<void> {
        auto lease = co_await client->acquire();
        EXPECT_TRUE(lease && co_await lease->exec(Request("PING")));
    });
    signal_redis(SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    run([&]() -> net::awaitable<void> {
        auto lease = co_await client->acquire();
        EXPECT_TRUE(lease);
        auto reply = co_await lease->exec(Request("PING"));
        EXPECT_FALSE(reply);
        if (!reply) {
            EXPECT_EQ(reply.error().message, "no reply from Redis within 0.3 s");
        }
        // The connection is gone for good; later commands on it fail at once.
        EXPECT_EQ(lease->connection().state(), redis::Connection::State::Dead);
    });
    // A connection that cannot finish its handshake: the wait for it ends at the limit, and the
    // operation that waited never sends its command.
    auto with_password =
        make_client(300ms, "redis://:secret@127.0.0.1:" + std::to_string(redis_.port()));
    run([&]() -> net::awaitable<void> {
        auto lease = co_await with_password->acquire();
        EXPECT_FALSE(lease);
        if (!lease) {
            EXPECT_EQ(lease.error().message, "timed out after 0.3 s connecting to Redis");
            co_return;
        }
        co_await lease->exec(Request("SET", "sent-late", "1"));
    });
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, 3s);
    resume_redis();
    EXPECT_FALSE(seed_.exists("sent-late"));
    run([&]() -> net::awaitable<void> {
        auto lease = co_await client->acquire();
        EXPECT_TRUE(lease);
        if (lease) {
            EXPECT_EQ((co_await lease->exec_as<std::string>(Request("PING"))).value(), "PONG");
        }
    });
    EXPECT_EQ(client->stats().timeouts.load(), 1u);
}

// The time limit is for Redis's silence, not for the service's own: a reply Redis sent in time is
// taken however late the thread gets to it (busy with other work, or starved by the machine), and
// a reply that streams in over longer than the limit is not silence while its bytes keep coming.
TEST_F(RedisClientTest, AReplySentInTimeIsNotATimeoutHoweverLateItIsRead) {
    const std::string value(4 * 1024 * 1024, 'v');  // many reads' worth
    seed_.command({"SET", "big", value});
    auto client = make_client(300ms);
    run([&]() -> net::awaitable<void> {
        auto lease = co_await client->acquire();
        EXPECT_TRUE(lease && co_await lease->exec(Request("PING")));
    });
    std::size_t received = 0;
    run({[&]() -> net::awaitable<void> {
             auto lease = co_await client->acquire();
             EXPECT_TRUE(lease);
             if (lease) {
                 auto reply = co_await lease->exec_as<std::string>(Request("GET", "big"));
                 EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
                 received = reply ? reply->size() : 0;
             }
         },
         [&]() -> net::awaitable<void> {
             // Once the GET is written, the thread is held for twice the limit.
             auto writes = client->stats().writes.load();
             while (client->stats().writes.load() == writes) {
                 co_await net::post(ioc_, net::use_awaitable);
             }
             std::this_thread::sleep_for(600ms);
         }});
    EXPECT_EQ(received, value.size());
    EXPECT_EQ(client->stats().timeouts.load(), 0u);
}

// Listings send one command per key in one batch; the result must equal reading the keys one by
// one, in KEYS order, with the same skipping rules.
TEST_F(RedisClientTest, BatchedListingsEqualTheSequentialOnes) {
    constexpr int kAgents = 3000;
    for (int i = 0; i < kAgents; ++i) {
        auto n = std::to_string(i);
        if (i % 11 == 0) {
            seed_.command({"HSET", "s1:agent:a" + n, "device", "no-address"});  // skipped
            continue;
        }
        seed_.command({"HSET",
                       "s1:agent:a" + n,
                       "addr",
                       "10.0.0." + n,
                       "ib_port",
                       std::to_string(i % 3),
                       "memory_keys",
                       "[\"m" + n + "\"]"});
        seed_.command({"HSET",
                       "s1:engine:e" + n,
                       "info",
                       R"({"kind":")" + std::string(i % 2 ? "k1" : "k2") + R"(","n":)" + n + "}"});
    }
    seed_.command({"SET", "s1:engine:not-a-hash", "x"});  // an error reply, skipped

    // The sequential reading, done by hand.
    auto keys = seed_.keys("s1:agent:*");
    std::vector<std::string> expected_agents;
    for (const auto& key : keys) {
        auto hash = seed_.hgetall(key);
        std::vector<std::pair<std::string, std::string>> fields(hash.begin(), hash.end());
        if (auto agent = store::peer_agent_from_hash(key, "s1:agent:", fields)) {
            expected_agents.push_back(models::to_json_text(*agent));
        }
    }
    std::vector<std::string> expected_entities;
    for (const auto& key : seed_.keys("s1:engine:*")) {
        auto info = seed_.command({"HGET", key, "info"});
        if (auto* text = std::get_if<redis::BulkString>(&info.value);
            text && text->bytes.find("\"k1\"") != std::string::npos) {
            expected_entities.push_back(nlohmann::json::parse(text->bytes).dump());
        }
    }
    ASSERT_GT(expected_agents.size(), 2000u);

    auto scripts = store::LuaScripts::load().value();
    auto repo = store::create_repo(redis_.url(), scripts, ioc_.get_executor()).value();
    run([&]() -> net::awaitable<void> {
        auto agents = co_await store::list_agents(repo, std::string("s1"));
        EXPECT_TRUE(agents);
        std::vector<std::string> got;
        for (const auto& agent : agents.value()) {
            got.push_back(models::to_json_text(agent));
        }
        EXPECT_EQ(got, expected_agents);

        auto entities = co_await store::list_entities(
            repo, std::string("engine"), std::string("k1"), std::string("s1"));
        EXPECT_TRUE(entities);
        std::vector<std::string> docs;
        for (const auto& doc : entities.value()) {
            docs.push_back(doc.dump());
        }
        EXPECT_EQ(docs, expected_entities);
    });
}

}  // namespace
}  // namespace velkor::testing
