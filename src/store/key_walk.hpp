#pragma once

// How a listing finds the keys that match its pattern: one KEYS, or a SCAN walk that never holds
// Redis for more than one page, handed out a page at a time either way.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "redis/client.hpp"
#include "store/key_set.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

/// How a pattern is matched against the key space.
enum class KeyMatch {
    /// One KEYS: fastest for a small key space, but Redis serves nobody else while it runs, so
    /// heartbeats wait for the whole scan of a large one.
    Keys,
    /// SCAN with MATCH, a page at a time: other clients are served between pages.
    Scan,
};

/// Keys SCAN looks at per call, and keys whose per-key commands go out in one batch. Redis serves
/// a client's batch whole, so a batch is what a heartbeat may wait behind while a listing runs.
/// Beside four listings of a million agents, one request thread served 19,000-24,000 heartbeats a
/// second with 250 against 17,000-18,000 with 1000. A listing alone takes longer: at most 5 % over
/// a million agents, 6-25 % over 30,000 (docs/benchmarks.md). 100 gave heartbeats a little more
/// still, for four times the round trips.
inline constexpr std::size_t kScanCount = 250;
inline constexpr std::size_t kPageKeys = 250;
/// A KEYS answer this long has held Redis for a noticeable time: worth one warning.
inline constexpr std::size_t kLargeKeysAnswer = 100'000;

/// The keys matching one pattern, a page at a time, each key at most once: SCAN may report a key
/// again while Redis resizes its table, so the keys handed out are remembered (see `KeySet`) for
/// the listing's life. A key present throughout the walk is handed
/// out exactly once; one created or removed meanwhile may or may not be.
class KeyWalk {
public:
    KeyWalk(RedisRepo repo, std::string pattern);

    /// Whether every key has been handed out.
    bool done() const { return done_; }

    /// The next page of keys, at most about `kPageKeys` (possibly none once the walk ends).
    net::awaitable<Result<std::vector<std::string>>> next(redis::Lease& conn);

private:
    net::awaitable<Result<std::vector<std::string>>> next_scanned(redis::Lease& conn);
    net::awaitable<Result<std::vector<std::string>>> next_listed(redis::Lease& conn);

    RedisRepo repo_;
    std::string pattern_;
    bool done_ = false;
    // SCAN
    std::string cursor_ = "0";
    KeySet seen_;
    // KEYS: the whole answer, handed out from `offset_` on.
    bool listed_ = false;
    std::vector<std::string> keys_;
    std::size_t offset_ = 0;
};

/// One page of a listing: the keys found and one reply per key, in key order.
struct ListingPage {
    std::vector<std::string> keys;
    std::vector<redis::RespValue> replies;
};

/// The next page of `walk` with `command key [field]` for each key in one batch, sent in the
/// listing's turn (see `ListingTurns`) on the bulk lane. An error when the client has hung up.
/// On the bulk executor; `walk` must outlive the wait.
net::awaitable<Result<ListingPage>> next_listing_page(RedisRepo repo,
                                                      KeyWalk& walk,
                                                      const char* command,
                                                      const char* field = nullptr);

/// The SCAN reply's next cursor and keys; an error for any other shape.
Result<std::pair<std::string, std::vector<std::string>>> scan_page(redis::RespValue reply);

}  // namespace velkor::store
