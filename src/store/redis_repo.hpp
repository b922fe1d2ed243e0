#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/app_error.hpp"
#include "log/span.hpp"
#include "metrics/metrics.hpp"
#include "models/entity.hpp"
#include "redis/client.hpp"
#include "store/lua_scripts.hpp"

namespace velkor::models {
struct RegisterMrBody;
struct MrInfo;
struct DesiredTopologySpec;
struct PeerAgent;
struct StartPeerAgentBody;
}  // namespace velkor::models

namespace velkor::store {

namespace net = boost::asio;

/// Registrations (agent and entity hashes) live this long unless refreshed.
inline constexpr std::uint64_t kRegistrationTtlSeconds = 60;

/// The whole server-side state: the Redis URL, the connection pool and the scripts. Cheap to
/// copy; copies share the pool and the scripts. A request works on its own copy, which carries
/// the request's log span so that every line logged for it lands inside the span.
class RedisRepo {
public:
    /// Builds the client from the URL (no connection is opened yet).
    /// Listings and cleanups run on `bulk` (the client's executor when none is given).
    static Result<RedisRepo> create(std::string redis_url,
                                    LuaScripts scripts,
                                    redis::Executor ex,
                                    redis::ClientOptions options = {},
                                    std::optional<redis::Executor> bulk = std::nullopt);
    /// The same with one client per executor (a server runs one per thread, each on a
    /// single-threaded `io_context`), sharing their counters; the copy returned uses the first.
    /// `bulk`, when it is none of them, gets a client of its own. With `metrics`, the clients,
    /// the operations and the HTTP layer record into it.
    static Result<RedisRepo> create(std::string redis_url,
                                    LuaScripts scripts,
                                    std::span<const redis::Executor> executors,
                                    redis::ClientOptions options = {},
                                    std::optional<redis::Executor> bulk = std::nullopt,
                                    std::shared_ptr<metrics::Metrics> metrics = nullptr);

    /// Drops every client's connections at the end of a run, once no thread runs them (see
    /// `redis::Client::close`).
    void close() const;

    /// The same repository on the client of executor `shard` of those it was created with.
    RedisRepo for_shard(std::size_t shard) const;

    /// Parts joined by ":", with a present, non-empty scope in front. Never escapes anything.
    static std::string scoped_key(const std::optional<std::string>& scope,
                                  std::span<const std::string_view> parts);
    /// The same with the parts as arguments: `scoped_key(scope, "agent", name)`.
    /// (Variadic rather than a braced list: GCC 12 miscompiles braced lists inside coroutines.)
    template <class... Parts>
    static std::string scoped_key(const std::optional<std::string>& scope, const Parts&... parts) {
        const std::array<std::string_view, sizeof...(Parts)> list{std::string_view(parts)...};
        return scoped_key(scope, std::span<const std::string_view>(list));
    }

    /// Request text bound for a KEYS pattern: "*", "?", "[", "]" and "\" match only themselves.
    static std::string escape_glob(std::string_view text);

    /// The scope escaped for a pattern; none stays none.
    static std::optional<std::string> escape_scope(const std::optional<std::string>& scope);

    /// The connection of the caller's whole operation, from the client of the thread it runs
    /// on. Listings and cleanups, which send one command per key, ask for the bulk lane and run
    /// on the bulk executor, where its connections live.
    net::awaitable<Result<redis::Lease>> conn(redis::Lane lane = redis::Lane::Short) const;

    const std::string& redis_url() const { return shared_->redis_url; }
    const LuaScripts& scripts() const { return shared_->scripts; }
    const redis::Client& client() const { return *shared_->clients[shard_]; }
    /// Where listings, cleanups and other long CPU-bound steps run: see `run_on`.
    const net::any_io_executor& bulk_executor() const { return shared_->bulk; }
    /// The service's metrics; none when they are off.
    metrics::Metrics* metrics() const { return shared_->metrics.get(); }

    RedisRepo with_span(const log::Span* span) const;
    const log::Span* span() const { return span_; }

    // Heartbeats

    /// Restarts the 60-second life of "{entity_type}:{entity_id}"; false when there is no such key.
    net::awaitable<Result<bool>> heartbeat(std::string entity_type,
                                           std::string entity_id,
                                           std::optional<std::string> scope) const;
    net::awaitable<Result<bool>> refresh_ttl(std::string key, std::uint64_t ttl_seconds) const;

    // RDMA coordination

    /// Stores the region's descriptor under "mr:{agent_name}:{mr_name}" (plain SET, no expiry).
    net::awaitable<Result<void>> register_mr(std::optional<std::string> scope,
                                             models::RegisterMrBody body) const;
    /// The descriptor of `dst`'s region; nothing when the key is missing or not a descriptor.
    net::awaitable<Result<std::optional<models::MrInfo>>> get_mr_info(
        std::optional<std::string> scope, std::string dst, std::string mr_name) const;

    /// Stores the agent's spec, sends a connect command per target to the agent's stream and,
    /// for a symmetric spec, adds the agent to every target's spec and stream. Fails only
    /// before the first append; everything after the agent's topology is written is best effort.
    net::awaitable<Result<void>> save_topology(std::string agent_id,
                                               models::DesiredTopologySpec spec) const;
    /// Appends one connect command naming `peer` to the stream (trimmed to about 1000
    /// entries). Never fails: a failure is logged and swallowed.
    net::awaitable<void> push_stream_connect(redis::Lease& conn,
                                             std::string stream_key,
                                             std::string peer) const;

    // Entities

    /// Writes the entity hash (60-second life), bumps the type's revision and publishes an ADD
    /// event, all in one script; the new revision.
    net::awaitable<Result<std::int64_t>> register_entity(models::RegisterEntityBody body) const;
    /// Deletes the entity hash, bumps the revision and publishes a REMOVE event; the new
    /// revision, or 0 (nothing changed, nothing published) when there was no such entity.
    net::awaitable<Result<std::int64_t>> unregister_entity(models::UnregisterEntityBody body) const;
    /// The stored info document; none when the entity or its `info` is missing or not JSON.
    net::awaitable<Result<std::optional<models::json>>> get_entity_info(
        std::string entity_type, std::string entity_id, std::optional<std::string> scope) const;
    /// The info documents of the entities of one type (or of every type), in the order KEYS
    /// gives the keys, narrowed to one kind when `kind` is present.
    net::awaitable<Result<std::vector<models::json>>> list_entities(
        std::optional<std::string> entity_type,
        std::optional<std::string> kind,
        std::optional<std::string> scope) const;

    // Peer agents

    /// Registers an agent under its alias (refused while that alias lives in the scope) or under
    /// "{name_prefix}-{counter in hex}", and returns the name.
    net::awaitable<Result<std::string>> register_agent(models::StartPeerAgentBody body) const;

    /// The registered agents of a scope, in the order KEYS gives them.
    net::awaitable<Result<std::vector<models::PeerAgent>>> list_agents(
        std::optional<std::string> scope) const;

    /// Removes an agent's registration and keyed state and tells its peers through their inboxes.
    /// Only a failed deletion of the registration is reported; every other step is best effort.
    net::awaitable<Result<void>> cleanup_agent(std::string agent_name,
                                               std::optional<std::string> scope) const;

private:
    struct Shared {
        std::shared_ptr<metrics::Metrics> metrics;
        std::string redis_url;
        std::vector<std::shared_ptr<redis::Client>> clients;
        LuaScripts scripts;
        net::any_io_executor bulk;
        // The client of the bulk executor (one of `clients` when it is one of theirs).
        std::shared_ptr<redis::Client> bulk_client;
    };

    net::awaitable<Result<std::vector<models::json>>> list_entities_on_bulk(
        std::optional<std::string> entity_type,
        std::optional<std::string> kind,
        std::optional<std::string> scope) const;
    net::awaitable<Result<std::vector<models::PeerAgent>>> list_agents_on_bulk(
        std::optional<std::string> scope) const;
    net::awaitable<Result<void>> cleanup_agent_on_bulk(std::string agent_name,
                                                       std::optional<std::string> scope) const;

    explicit RedisRepo(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<const Shared> shared_;
    std::size_t shard_ = 0;
    const log::Span* span_ = nullptr;
};

/// Runs `work` on `ex` and resumes the caller on its own executor. Listings use it for the steps
/// whose cost grows with the number of keys (turning replies into records, writing the answer),
/// so that the threads serving requests stay free for heartbeats meanwhile. `work` is called
/// while the caller waits, so it may refer to the caller's locals.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_on(const net::any_io_executor& ex, F work) {
    using R = std::invoke_result_t<F&>;
    co_return co_await net::co_spawn(
        ex, [&work]() -> net::awaitable<R> { co_return work(); }, net::use_awaitable);
}

/// Runs the operation on `ex` and resumes the caller on its own executor: a listing or a cleanup
/// runs whole on the bulk executor, with the connections of its client.
template <class T>
net::awaitable<T> run_on(const net::any_io_executor& ex, net::awaitable<T> operation) {
    co_return co_await net::co_spawn(ex, std::move(operation), net::use_awaitable);
}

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
