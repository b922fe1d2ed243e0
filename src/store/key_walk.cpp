/*
 * Finds the keys that match a pattern a page at a time and fetches one reply for each. A page
 * starts with the listing's turn, then a bulk connection, then the walk's next keys, whose
 * commands go out as one batch; the turn ends with the call, so other listings can go between two
 * pages. The walk keeps its place from call to call: a cursor and the keys already seen for SCAN,
 * or the whole answer and an offset for KEYS.
 */
#include "store/key_walk.hpp"

#include <algorithm>
#include <iterator>

#include "log/logger.hpp"
#include "store/repo_state.hpp"
#include "util/glob.hpp"

namespace velkor::store {

namespace {

constexpr auto kTarget = log::Target::RedisRepo;

}  // namespace

Result<std::pair<std::string, std::vector<std::string>>> scan_page(redis::RespValue reply) {
    auto* parts = std::get_if<redis::RespArray>(&reply.value);
    if (parts == nullptr || parts->size() != 2) {
        return AppError::internal("Redis: unexpected reply to SCAN");
    }
    auto cursor = redis::as_string(std::move((*parts)[0]));
    auto keys = redis::as_string_list(std::move((*parts)[1]));
    if (!cursor || !keys) {
        return AppError::internal("Redis: unexpected reply to SCAN");
    }
    return std::pair{std::move(*cursor), std::move(*keys)};
}

// `seen_` is built from the member `pattern_`, not from the parameter, which has been moved from
// by then. This relies on `pattern_` being declared before `seen_` in the class.
KeyWalk::KeyWalk(RedisRepo repo, std::string pattern)
    : repo_(std::move(repo)), pattern_(std::move(pattern)), seen_(util::literal_prefix(pattern_)) {}

net::awaitable<Result<std::vector<std::string>>> KeyWalk::next(redis::Lease& conn) {
    if (done_) {
        co_return std::vector<std::string>{};
    }
    if (repo_.state().key_match == KeyMatch::Scan) {
        co_return co_await next_scanned(conn);
    }
    co_return co_await next_listed(conn);
}

// SCAN calls until a page's worth of new keys is in or the cursor comes back to 0. A page may
// hold up to about twice `kPageKeys`, never the key space.
net::awaitable<Result<std::vector<std::string>>> KeyWalk::next_scanned(redis::Lease& conn) {
    std::vector<std::string> page;
    // SCAN may return no keys in the middle of a walk, so only the cursor ends it. With 249 new
    // keys in the page one more call goes out and all its new keys are added, which gives about
    // 499.
    while (!done_ && page.size() < kPageKeys) {
        auto reply = co_await conn.exec(
            redis::Request("SCAN", cursor_, "MATCH", pattern_, "COUNT", kScanCount));
        if (!reply) {
            co_return redis_failure(reply.error());
        }
        auto parsed = scan_page(std::move(*reply));
        if (!parsed) {
            co_return parsed.error();
        }
        cursor_ = std::move(parsed->first);
        done_ = cursor_ == "0";
        for (auto& key : parsed->second) {
            // `insert` copies what it needs out of the view, so the key can be moved into the page
            // afterwards.
            if (seen_.insert(key)) {
                page.push_back(std::move(key));
            }
        }
    }
    co_return page;
}

net::awaitable<Result<std::vector<std::string>>> KeyWalk::next_listed(redis::Lease& conn) {
    if (!listed_) {
        auto keys =
            co_await exec_as<std::vector<std::string>>(conn, redis::Request("KEYS", pattern_));
        if (!keys) {
            co_return keys.error();
        }
        keys_ = std::move(*keys);
        listed_ = true;
        // The size is tested first, so a small answer leaves the flag unset. `exchange` returns
        // the old value, so when several listings pass the limit at once, one of them logs.
        if (keys_.size() > kLargeKeysAnswer &&
            !repo_.state().warned_large_keys->exchange(true, std::memory_order_relaxed)) {
            log::warn(kTarget,
                      repo_.span(),
                      "A listing's KEYS matched {} keys: Redis serves no other client while such "
                      "a KEYS runs, so heartbeats wait for the whole scan. Start the server with "
                      "--scan-listings to walk the key space with SCAN instead",
                      keys_.size());
        }
    }
    // 600 keys go out as pages of 250, 250 and 100. An empty answer gives n = 0 and ends the walk
    // on its first call.
    const std::size_t n = std::min(kPageKeys, keys_.size() - offset_);
    auto first = keys_.begin() + static_cast<std::ptrdiff_t>(offset_);
    std::vector<std::string> page(std::make_move_iterator(first),
                                  std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    offset_ += n;
    if (offset_ == keys_.size()) {
        done_ = true;
        // Swapping with an empty vector frees the memory now rather than with the walk. `offset_`
        // then lies past the end, so `done_` must be set to keep `next` from coming here again.
        std::vector<std::string>().swap(keys_);
    }
    co_return page;
}

net::awaitable<Result<ListingPage>> next_listing_page(RedisRepo repo,
                                                      KeyWalk& walk,
                                                      const char* command,
                                                      const char* field) {
    // The turn is taken before the connection, so a listing waiting in line holds no connection.
    // Locals are destroyed in reverse order, so the lease goes before the turn is passed on.
    auto turn = co_await take_listing_turn(repo);
    if (!turn) {
        co_return turn.error();
    }
    auto conn = co_await store::conn(repo, Use::Listing);
    if (!conn) {
        co_return conn.error();
    }
    ListingPage page;
    auto keys = co_await walk.next(*conn);
    if (!keys) {
        co_return keys.error();
    }
    page.keys = std::move(*keys);
    // Only a finished walk gives an empty page, and there is nothing to fetch for it.
    if (page.keys.empty()) {
        co_return page;
    }
    redis::Request fetch;
    for (const auto& key : page.keys) {
        if (field != nullptr) {
            fetch.push(command, key, field);
        } else {
            fetch.push(command, key);
        }
    }
    auto replies = co_await conn->exec_batch(std::move(fetch));
    if (!replies) {
        // The connection itself failed: a cut-off list must not pass for the whole one.
        co_return redis_failure(replies.error());
    }
    page.replies = std::move(*replies);
    co_return page;
}

}  // namespace velkor::store
