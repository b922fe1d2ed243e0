#pragma once

// The repository handle every request carries. Its operations are free functions, one header
// per store module (store/heartbeat.hpp, store/agents.hpp, ...); what the store needs to run
// them (clients, connections, executors) is in store/repo_state.hpp, which handlers never see.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velkor::log {
class Span;
}
namespace velkor::metrics {
class Metrics;
}
namespace velkor::redis {
class Client;
}

namespace velkor::store {

namespace net = boost::asio;

struct LuaScripts;
struct RepoState;

/// Registrations (agent and entity hashes) live this long unless refreshed.
inline constexpr std::uint64_t kRegistrationTtlSeconds = 60;

/// The request bytes that may wait for Redis at once: a stalled Redis must not let waiting
/// bodies grow the process without end. About the bodies of 1,000 requests of 256 KiB.
inline constexpr std::size_t kMaxWaitingBytes = 256 * 1024 * 1024;

/// Request bytes held while a request is served; given back when destroyed.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(std::atomic<std::size_t>* total, std::size_t n) : total_(total), n_(n) {}
    HeldBytes(HeldBytes&& other) noexcept : total_(other.total_), n_(other.n_) {
        other.total_ = nullptr;
    }
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        std::swap(total_, other.total_);
        std::swap(n_, other.n_);
        return *this;
    }
    ~HeldBytes() {
        if (total_ != nullptr) {
            total_->fetch_sub(n_, std::memory_order_relaxed);
        }
    }

private:
    std::atomic<std::size_t>* total_ = nullptr;
    std::size_t n_ = 0;
};

/// Whether the client that asked for an operation has hung up, for the steps whose cost is worth
/// saving (a listing's KEYS). The HTTP layer supplies the check; none means the client is there.
/// It may be asked from another thread than the connection's while the request is served.
struct HangUp {
    bool (*check)(int handle) = nullptr;
    int handle = -1;

    bool happened() const { return check != nullptr && check(handle); }
};

/// The whole server-side state: the Redis URL, the connections and the scripts. Cheap to copy;
/// copies share the state. A request works on its own copy, which carries the request's log span,
/// so that every line logged for it lands inside the span, and the request's hang-up check.
class RedisRepo {
public:
    explicit RedisRepo(std::shared_ptr<const RepoState> state) : state_(std::move(state)) {}

    /// Drops every client's connections at the end of a run, once no thread runs them (see
    /// `redis::Client::close`).
    void close() const;

    /// The same repository on the client of executor `shard` of those it was created with.
    RedisRepo for_shard(std::size_t shard) const;
    std::size_t shard() const { return shard_; }

    const std::string& redis_url() const;
    const LuaScripts& scripts() const;
    const redis::Client& client() const;
    /// Where listings and other long CPU-bound steps run.
    const net::any_io_executor& bulk_executor() const;
    /// The service's metrics; none when they are off.
    metrics::Metrics* metrics() const;
    const RepoState& state() const { return *state_; }

    RedisRepo with_span(const log::Span* span) const;
    const log::Span* span() const { return span_; }

    /// Counts `n` request bytes as held until the value returned is destroyed; nothing when that
    /// would take the bytes held by every request over the bound given at creation.
    std::optional<HeldBytes> hold_bytes(std::size_t n) const;

    RedisRepo with_hang_up(HangUp hang_up) const;
    const HangUp& hang_up() const { return hang_up_; }

private:
    std::shared_ptr<const RepoState> state_;
    std::size_t shard_ = 0;
    const log::Span* span_ = nullptr;
    HangUp hang_up_;
};

}  // namespace velkor::store
