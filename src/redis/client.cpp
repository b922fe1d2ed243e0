#include "redis/client.hpp"

namespace velkor::redis {

namespace {

// See the design notes in client.hpp and the README's benchmark section.
constexpr std::size_t kShortConnections = 1;
constexpr std::size_t kBulkConnections = 1;

}  // namespace

net::awaitable<RedisResult<RespValue>> Lease::exec(Request request) {
    return exec_as<RespValue>(std::move(request));
}

net::awaitable<RedisResult<std::vector<RespValue>>> Lease::exec_batch(Request request) {
    return conn_->exec(std::move(request));
}

std::shared_ptr<Client> Client::create(Executor ex, RedisUrl url, ClientOptions options) {
    return std::make_shared<Client>(std::move(ex), std::move(url), std::move(options));
}

Client::Client(Executor ex, RedisUrl url, ClientOptions options)
    : ex_(std::move(ex)), url_(std::move(url)), options_(std::move(options)) {
    if (options_.connections == 0) {
        options_.connections = kShortConnections;
    }
    if (options_.bulk_connections == 0) {
        options_.bulk_connections = kBulkConnections;
    }
    if (options_.stats) {
        stats_ = options_.stats;
    } else {
        stats_ = std::make_shared<ClientStats>();
        stats_->reachability = std::make_shared<Reachability>(options_.on_reachability);
    }
    short_.slots.resize(options_.connections);
    bulk_.slots.resize(options_.bulk_connections);
}

void Client::close(const RedisError& why) {
    for (auto* lane : {&short_, &bulk_}) {
        for (auto& slot : lane->slots) {
            if (slot) {
                slot->fail(why);
                slot.reset();
            }
        }
    }
}

std::optional<Lease> Client::try_acquire(Lane lane) {
    auto& lane_slots = slots_of(lane);
    const auto& slot = lane_slots.slots[lane_slots.next % lane_slots.slots.size()];
    if (!slot || slot->state() != Connection::State::Open) {
        return std::nullopt;
    }
    ++lane_slots.next;
    return Lease(slot);
}

net::awaitable<RedisResult<Lease>> Client::acquire(Lane lane) {
    auto& lane_slots = slots_of(lane);
    auto& slot = lane_slots.slots[lane_slots.next++ % lane_slots.slots.size()];
    if (!slot || slot->state() == Connection::State::Dead) {
        // Connections open lazily, and a dead one is replaced by the next operation that comes
        // to its slot; operations arriving while it connects wait for the same one.
        slot = std::make_shared<Connection>(
            ex_,
            url_,
            options_.timeout,
            options_.streams,
            stats_,
            options_.metrics,
            lane == Lane::Bulk ? Connection::Writes::OneAtATime : Connection::Writes::Together);
        slot->start();
    }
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
