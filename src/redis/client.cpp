/*
 * Keeps one connection slot per lane and hands out leases that share its connection. `try_acquire`
 * answers at once from an open slot, while `acquire` fills an empty or dead one and waits until it
 * is ready. When the Sentinels report a change, `drop_stale` empties the slots tied to the former
 * master. The slots have no lock, so all of this must run on the client's executor.
 */
#include "redis/client.hpp"

#include <boost/asio/post.hpp>

namespace velkor::redis {

// The coroutine behind this reads `conn_` through the lease, so the lease must outlive the await.
net::awaitable<RedisResult<RespValue>> Lease::exec(Request request) {
    return exec_as<RespValue>(std::move(request));
}

net::awaitable<RedisResult<std::vector<RespValue>>> Lease::exec_batch(Request request) {
    return conn_->exec(std::move(request));
}

std::shared_ptr<Client> Client::create(Executor ex, RedisUrl url, ClientOptions options) {
    auto client = std::make_shared<Client>(ex, std::move(url), std::move(options));
    if (const auto& sentinel = client->options_.sentinel) {
        // The callback holds the client weakly so that the Sentinel does not keep it alive, and
        // posts because the slots may only be touched on `ex`.
        sentinel->watch([weak = std::weak_ptr<Client>(client), ex] {
            net::post(ex, [weak] {
                if (auto c = weak.lock()) {
                    c->drop_stale();
                }
            });
        });
    }
    return client;
}

void Client::drop_stale() {
    for (auto* slot : {&short_, &bulk_, &durable_}) {
        if (*slot && stale(**slot)) {
            (*slot)->fail({RedisError::Kind::Io, "the Redis master changed"});
            // Resetting alone would not stop operations that hold a lease, hence the `fail` first;
            // the empty slot makes the next `acquire` connect again.
            slot->reset();
        }
    }
}

Client::Client(Executor ex, RedisUrl url, ClientOptions options)
    : ex_(std::move(ex)), url_(std::move(url)), options_(std::move(options)) {
    // Without `stats` in the options, the counters are made in this client's own copy and are not
    // shared with other clients.
    stats_ = options_.shared_stats();
}

void Client::close(const RedisError& why) {
    for (auto* slot : {&short_, &bulk_, &durable_}) {
        if (*slot) {
            (*slot)->fail(why);
            slot->reset();
        }
    }
}

std::optional<Lease> Client::try_acquire(Lane lane) {
    const auto& slot = slot_of(lane);
    // Staleness is tested here too, as the posted `drop_stale` may not have run yet.
    if (!slot || slot->state() != Connection::State::Open || stale(*slot)) {
        return std::nullopt;
    }
    return Lease(slot);
}

net::awaitable<RedisResult<Lease>> Client::acquire(Lane lane) {
    auto& slot = slot_of(lane);
    // `fail` marks the connection dead at once, so the next condition replaces it.
    if (slot && slot->state() == Connection::State::Open && stale(*slot)) {
        slot->fail({RedisError::Kind::Io, "the Redis master changed"});
    }
    if (!slot || slot->state() == Connection::State::Dead) {
        // Connections open lazily, and a dead one is replaced by the next operation that asks
        // for its lane; operations arriving while it connects wait for the same one.
        slot = std::make_shared<Connection>(
            ex_,
            url_,
            options_.timeout,
            options_.streams,
            stats_,
            options_.observer,
            lane == Lane::Bulk ? Writes::OneAtATime : Writes::Together);
        // Set before `start`, because connecting asks the Sentinel for the address.
        if (options_.sentinel) {
            slot->follow(options_.sentinel);
        }
        slot->start();
    }
    // A copy, since `slot` is a reference that may be reset or refilled while this coroutine is
    // suspended.
    std::shared_ptr<Connection> conn = slot;
    if (conn->state() != Connection::State::Open) {
        stats_->waiting_for_connection.fetch_add(1, std::memory_order_relaxed);
        auto ready = co_await conn->ready();
        stats_->waiting_for_connection.fetch_sub(1, std::memory_order_relaxed);
        if (!ready) {
            co_return ready.error();
        }
    }
    co_return Lease(std::move(conn));
}

}  // namespace velkor::redis
