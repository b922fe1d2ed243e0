#pragma once

// What the store's operations run on: the clients of the request threads and of the bulk thread,
// the scripts, and how an operation leases its connection. For store/*.cpp and the server's
// start-up; handlers see only the handle (store/redis_repo.hpp).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "redis/client.hpp"
#include "store/key_walk.hpp"
#include "store/listing_turns.hpp"
#include "store/lua_scripts.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

struct RepoState {
    std::shared_ptr<metrics::Metrics> metrics;
    std::string redis_url;
    std::vector<std::shared_ptr<redis::Client>> clients;
    LuaScripts scripts;
    net::any_io_executor bulk;
    // The client of the bulk executor (one of `clients` when it is one of theirs).
    std::shared_ptr<redis::Client> bulk_client;
    // Used on the bulk executor only.
    std::shared_ptr<ListingTurns> listing_turns = std::make_shared<ListingTurns>();
    // Request bytes held by the requests being served, and their bound.
    std::size_t max_waiting_bytes = kMaxWaitingBytes;
    std::unique_ptr<std::atomic<std::size_t>> waiting_bytes =
        std::make_unique<std::atomic<std::size_t>>(0);
    // How listings and cleanups match patterns, and whether a large KEYS was warned about.
    KeyMatch key_match = KeyMatch::Keys;
    std::unique_ptr<std::atomic<bool>> warned_large_keys =
        std::make_unique<std::atomic<bool>>(false);
    // Replicas that must have a change before it is answered 200 (none: not asked for), and the
    // limit of each WAIT round.
    std::int64_t replica_acks = 0;
    std::chrono::milliseconds replica_round{0};
};

/// Builds the client from the URL (no connection is opened yet). With `metrics`, the clients,
/// the operations and the HTTP layer record into it. Listings run on `bulk` (the client's
/// executor when none is given).
Result<RedisRepo> create_repo(std::string redis_url,
                              LuaScripts scripts,
                              redis::Executor ex,
                              redis::ClientOptions options = {},
                              std::optional<redis::Executor> bulk = std::nullopt);
/// The same with one client per executor (a server runs one per thread, each on a
/// single-threaded `io_context`), sharing their counters; the copy returned uses the first.
/// `bulk`, when it is none of them, gets a client of its own.
Result<RedisRepo> create_repo(std::string redis_url,
                              LuaScripts scripts,
                              std::span<const redis::Executor> executors,
                              redis::ClientOptions options = {},
                              std::optional<redis::Executor> bulk = std::nullopt,
                              std::shared_ptr<metrics::Metrics> metrics = nullptr,
                              std::size_t max_waiting_bytes = kMaxWaitingBytes,
                              KeyMatch key_match = KeyMatch::Keys,
                              std::int64_t replica_acks = 0);

/// Which connection an operation holds for its whole run.
enum class Use {
    /// Registrations, heartbeats, single reads: the short lane of the request thread's client.
    Short,
    /// Listings, one command per key: the bulk lane of the bulk thread's client, on that thread.
    Listing,
    /// Cleanups, on the request thread. A cleanup is small and its peers wait for its notices,
    /// so it must not queue behind whole listings, which write one request at a time on their
    /// connection; nor should its batches (a GET per stored topology) sit between heartbeats.
    /// It takes the bulk lane of the request thread's client: a connection of its own, as
    /// listings use the bulk thread's client. Redis still serves clients in turn, so a cleanup
    /// waits for at most one slice of a listing's work, never for the listing.
    Cleanup,
    /// Changes of lasting state (registrations, regions, topologies, entities). They take the
    /// short lane, unless replica acknowledgements are asked for: then a connection of their own,
    /// as the WAIT behind them blocks the connection it is sent on.
    Durable,
};

/// The connection of the caller's whole operation. `Use::Listing` must be asked for on the bulk
/// executor, where that client lives (see `on_bulk`).
net::awaitable<Result<redis::Lease>> conn(RedisRepo repo, Use use = Use::Short);

/// With replica acknowledgements asked for, waits until that many replicas have every change the
/// operation made on `conn` (its last write answered), for at most the Redis time limit; fewer in
/// time is a `NotReplicated` error, which says that the change was made. Nothing without them.
net::awaitable<Result<void>> confirm_replicated(RedisRepo repo, redis::Lease conn);

/// A Redis client failure as the service reports it.
AppError redis_failure(const redis::RedisError& e);

/// Sends one command and reads its reply as `T`; any failure is a Redis failure. `conn` must
/// outlive the wait.
template <class T>
net::awaitable<Result<T>> exec_as(redis::Lease& conn, redis::Request request) {
    return conn.exec_as<T>(std::move(request), &redis_failure);
}

/// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_seconds_now();

}  // namespace velkor::store
