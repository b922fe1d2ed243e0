/*
 * Builds the repository and supplies what the store's operations share: connections, keys, the
 * clock and error wording. `create_repo` makes a client per executor, and one for bulk work unless
 * an executor serves both, and keeps them in a shared state. A `RedisRepo` is a light handle on
 * that state, so the copies made for a shard, a span or a hang-up use the same clients and
 * counters. An operation borrows a connection through `conn`, and a durable write then goes
 * through `confirm_replicated` before it reports success.
 */
#include "store/redis_repo.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "metrics/metrics.hpp"
#include "net/redis_address.hpp"
#include "store/repo_state.hpp"
#include "store/scoped_key.hpp"
#include "util/glob.hpp"

namespace velkor::store {

// The form for a single executor: it views `ex` as a list of one and leaves the remaining settings
// at their defaults.
Result<RedisRepo> create_repo(std::string redis_url,
                              LuaScripts scripts,
                              redis::Executor ex,
                              redis::ClientOptions options,
                              std::optional<redis::Executor> bulk) {
    return create_repo(std::move(redis_url),
                       std::move(scripts),
                       std::span<const redis::Executor>(&ex, 1),
                       std::move(options),
                       std::move(bulk));
}

Result<RedisRepo> create_repo(std::string redis_url,
                              LuaScripts scripts,
                              std::span<const redis::Executor> executors,
                              redis::ClientOptions options,
                              std::optional<redis::Executor> bulk,
                              std::shared_ptr<metrics::Metrics> metrics,
                              std::size_t max_waiting_bytes,
                              KeyMatch key_match,
                              std::int64_t replica_acks) {
    auto url = redis::parse_redis_url(redis_url);
    if (!url) {
        return AppError::internal("Failed to create Redis pool: " + url.error().message);
    }
    // Checked before `executors.front()` is used below; it also means that the client list is
    // never empty, which `for_shard` and `close` rely on.
    if (executors.empty()) {
        return AppError::internal("Failed to create Redis pool: no executor to run it on");
    }
    // Every client shares the counters and the reachability made here.
    options.shared_stats();
    if (metrics) {
        options.observer = metrics;
    }
    redis::Executor bulk_ex = bulk.value_or(executors.front());
    std::vector<std::shared_ptr<redis::Client>> clients;
    std::shared_ptr<redis::Client> bulk_client;
    clients.reserve(executors.size());
    for (const auto& ex : executors) {
        clients.push_back(redis::Client::create(ex, *url, options));
        // When the bulk executor also serves requests, its client does both jobs and no second one
        // is made.
        if (ex == bulk_ex) {
            bulk_client = clients.back();
        }
    }
    if (!bulk_client) {
        bulk_client = redis::Client::create(bulk_ex, *url, options);
    }
    auto state = std::make_shared<RepoState>();
    state->metrics = std::move(metrics);
    state->redis_url = std::move(redis_url);
    state->clients = std::move(clients);
    state->scripts = std::move(scripts);
    state->bulk = net::any_io_executor(bulk_ex);
    state->bulk_client = std::move(bulk_client);
    state->max_waiting_bytes = max_waiting_bytes;
    state->key_match = key_match;
    state->replica_acks = replica_acks;
    // An operation may wait for the round in flight and then its own (see redis::ReplicaRounds):
    // each gets half of the time limit, so that the two end within it.
    state->replica_round =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout) / 2;
    return RedisRepo(std::move(state));
}

void RedisRepo::close() const {
    const redis::RedisError stopping{redis::RedisError::Kind::Io, "the server is stopping"};
    // The first client can speak for all of them, since each was created with the same options.
    if (const auto& sentinel = state_->clients.front()->options().sentinel) {
        sentinel->stop();
    }
    for (const auto& client : state_->clients) {
        client->close(stopping);
    }
    // This may be a client the loop has closed already, when bulk work shares an executor with
    // requests, so `close` gets called on it twice.
    state_->bulk_client->close(stopping);
}

RedisRepo RedisRepo::for_shard(std::size_t shard) const {
    RedisRepo copy = *this;
    // The remainder keeps the index in range: with 4 clients, shard 6 becomes shard 2.
    copy.shard_ = shard % state_->clients.size();
    return copy;
}

std::string RedisRepo::redis_url() const {
    // With Sentinels, the URL's host and port give way to the master's of the moment.
    if (const auto& sentinel = state_->clients.front()->options().sentinel) {
        // While no master is known, the configured URL is returned as it is.
        if (auto master = sentinel->current()) {
            return velkor::net::with_redis_address(
                state_->redis_url, redis::address_text({master->host, master->port}));
        }
    }
    return state_->redis_url;
}

const LuaScripts& RedisRepo::scripts() const {
    return state_->scripts;
}

const redis::Client& RedisRepo::client() const {
    return *state_->clients[shard_];
}

const net::any_io_executor& RedisRepo::bulk_executor() const {
    return state_->bulk;
}

metrics::Metrics* RedisRepo::metrics() const {
    return state_->metrics.get();
}

// Only the pointer is kept, so the span must outlive the copy and every operation started with it.
RedisRepo RedisRepo::with_span(const log::Span* span) const {
    RedisRepo copy = *this;
    copy.span_ = span;
    return copy;
}

std::optional<HeldBytes> RedisRepo::hold_bytes(std::size_t n) const {
    auto& total = *state_->waiting_bytes;
    // Adds first and checks after, so two callers cannot both take the last free bytes. With a
    // limit of 100 and 80 held, 20 more just fits, while 30 makes 110, is taken off again and
    // refused. Until it is taken off, a refused amount counts against other callers too.
    auto before = total.fetch_add(n, std::memory_order_relaxed);
    if (before + n > state_->max_waiting_bytes) {
        total.fetch_sub(n, std::memory_order_relaxed);
        return std::nullopt;
    }
    return std::optional<HeldBytes>(std::in_place, &total, n);
}

RedisRepo RedisRepo::with_hang_up(HangUp hang_up) const {
    RedisRepo copy = *this;
    copy.hang_up_ = hang_up;
    return copy;
}

// Joins the scope and the parts with colons: scope "t1" with "mr", "a" and "b" gives "t1:mr:a:b".
// An empty scope is treated like none and gives "mr:a:b", without a leading colon.
std::string scoped_key(const std::optional<std::string>& scope,
                       std::span<const std::string_view> parts) {
    std::string key;
    // Counts a colon after each piece, one more than is written, so that the key is built with one
    // allocation at most.
    std::size_t size = scope ? scope->size() + 1 : 0;
    for (auto p : parts) {
        size += p.size() + 1;
    }
    key.reserve(size);
    if (scope && !scope->empty()) {
        key.append(*scope);
        key.push_back(':');
    }
    bool first = true;
    for (auto p : parts) {
        if (!first) {
            key.push_back(':');
        }
        first = false;
        key.append(p);
    }
    return key;
}

// For scopes that go into a KEYS or SCAN pattern: a `*` in the scope must match only itself, or a
// listing would reach into other scopes.
std::optional<std::string> escape_scope(const std::optional<std::string>& scope) {
    if (!scope) {
        return std::nullopt;
    }
    return util::escape_glob(*scope);
}

net::awaitable<Result<redis::Lease>> conn(RedisRepo repo, Use use) {
    const RepoState& state = repo.state();
    // Listings alone use the bulk client. Cleanup stays on the shard's own client but takes its
    // bulk lane, and a durable write uses the short lane like any other when no replica
    // acknowledgements are asked for.
    redis::Client& client = use == Use::Listing ? *state.bulk_client : *state.clients[repo.shard()];
    redis::Lane lane = redis::Lane::Short;
    if (use == Use::Listing || use == Use::Cleanup) {
        lane = redis::Lane::Bulk;
    } else if (use == Use::Durable && state.replica_acks > 0) {
        lane = redis::Lane::Durable;
    }
    // Tried first because it needs no suspension; the coroutine waits only when no lease can be
    // had at once.
    if (auto open = client.try_acquire(lane)) {
        co_return std::move(*open);
    }
    auto conn = co_await client.acquire(lane);
    if (!conn) {
        co_return AppError::internal("Redis pool: " + conn.error().message);
    }
    co_return std::move(*conn);
}

net::awaitable<Result<void>> confirm_replicated(RedisRepo repo, redis::Lease conn) {
    const RepoState& state = repo.state();
    // With no acknowledgements asked for, the master's own reply is enough and no further round
    // trip is made.
    if (state.replica_acks == 0) {
        co_return Result<void>();
    }
    auto acked = co_await conn.wait_for_replicas(state.replica_acks, state.replica_round);
    // Too few acknowledgements fail just as a broken wait does: with 2 asked for and 1 received,
    // the caller gets an error saying "1 of the 2".
    if (acked && *acked >= state.replica_acks) {
        co_return Result<void>();
    }
    auto why =
        acked ? fmt::format("{} of the {} replicas asked for acknowledged it in time",
                            *acked,
                            state.replica_acks)
              : fmt::format("its replication could not be confirmed ({})", acked.error().message);
    // An error kind of its own, because the write has taken place: callers must be able to tell it
    // from a change that was never made.
    co_return AppError::not_replicated(fmt::format(
        "The change was made on the Redis master, but {}: it may be lost if the master fails "
        "over",
        why));
}

AppError redis_failure(const redis::RedisError& e) {
    // A command that was written may have run: the answer must not say that it failed.
    return AppError::redis(e.sent() ? e.outcome_unknown : e.message);
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
    // huge time; 0 is returned instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace velkor::store
