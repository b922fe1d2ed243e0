#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "redis/observer.hpp"
#include "redis/request.hpp"
#include "redis/resp.hpp"

namespace velkor::redis {

/// How a connection writes what is queued. `Together`: whatever is queued goes out in the next
/// write. `OneAtATime`: a request is written only once every reply of the one before is in.
/// Redis runs every command a connection has sent before it serves another client, so a
/// connection that carries long commands (a KEYS over a large key space) holds them back one by
/// one, and the heartbeats on other connections wait for one of them at most, not for
/// all.
enum class Writes { Together, OneAtATime };

/// The logic of one pipelined connection without its socket: requests queue in order, a write
/// takes what the gate lets through, and the n-th reply read belongs to the n-th command written.
/// The connection around it moves the bytes, keeps the time and resumes the waiters; this only
/// says which waiter gets which replies, what goes out next and who fails with what.
///
/// `Waiter` is whatever stands for the suspended operation (a completion handler in the
/// connection, a label in the tests); it is only moved.
template <class Waiter>
class Pipeline {
public:
    using Clock = std::chrono::steady_clock;
    using Replies = std::vector<RespValue>;

    /// A request that is over: every reply in, or failed, with the one who waits for it.
    struct Done {
        Waiter waiter;
        RedisResult<Replies> result;
    };

    explicit Pipeline(Writes writes = Writes::Together, ClientObserver* observer = nullptr)
        : writes_(writes), observer_(observer) {}

    /// Queues a request of `commands` commands (at least one) behind everything before it.
    void push(Request::Payload payload,
              std::size_t commands,
              Waiter waiter,
              Clock::time_point now) {
        entries_.push_back(Entry{std::move(waiter), commands, {}, now});
        if (commands > 1) {
            entries_.back().replies.reserve(commands);
        }
        queue_.push_back(std::move(payload));
    }

    /// Some request waits for replies, queued or sent.
    bool waiting() const { return !entries_.empty(); }
    /// Requests handed to a write whose replies are not all in.
    std::size_t sent() const { return entries_.size() - queue_.size(); }
    /// A write could carry something now.
    bool can_write() const {
        return !queue_.empty() && (writes_ == Writes::Together || sent() == 0);
    }

    /// Moves the payloads of the next write into `batch` (empty on entry), which counts them as
    /// sent: whatever is queued (`Together`), or the oldest request once every reply of the one
    /// before is in (`OneAtATime`). Nothing when the gate is closed.
    void take_write(std::vector<Request::Payload>& batch) {
        if (!can_write()) {
            return;
        }
        if (writes_ == Writes::OneAtATime) {
            batch.push_back(std::move(queue_.front()));
            queue_.erase(queue_.begin());
        } else {
            // Swapped, not moved: the two vectors keep their capacity from write to write.
            batch.swap(queue_);
        }
    }

    /// Reads the replies in `bytes` and gives each to the oldest request sent that still misses
    /// one; every request answered in full goes to `done`, in order. Returns the number of
    /// replies read, or why the replies can no longer be matched (a protocol error, or a reply
    /// nobody asked for): the connection must then fail. Requests answered before the error are
    /// in `done` all the same.
    RedisResult<std::size_t> read(std::string_view bytes,
                                  std::vector<Done>& done,
                                  Clock::time_point now) {
        std::size_t replies = 0;
        while (!bytes.empty()) {
            auto piece = bytes.substr(0, kFeedPiece);
            bytes.remove_prefix(piece.size());
            parser_.feed(piece);
            for (;;) {
                auto next = parser_.next();
                if (!next) {
                    return next.error();
                }
                if (!*next) {
                    break;
                }
                if (sent() == 0) {
                    return RedisError{RedisError::Kind::Protocol,
                                      "protocol error: a reply nobody asked for"};
                }
                take_reply(std::move(**next), done, now);
                ++replies;
            }
        }
        return replies;
    }

    /// Ends every request, oldest first, with `error`; the pipeline is empty afterwards. A
    /// request already handed to a write gets `outcome_unknown` besides (see `RedisError`), as
    /// Redis may have run it. The observer hears `outcome` once for every command left without
    /// a reply.
    void fail(const RedisError& error,
              const std::string& outcome_unknown,
              CommandOutcome outcome,
              std::vector<Done>& done,
              Clock::time_point now) {
        std::size_t sent_before = sent();
        queue_.clear();
        auto entries = std::move(entries_);
        entries_.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& entry = entries[i];
            if (observer_) {
                for (auto missing = entry.expected - entry.replies.size(); missing > 0; --missing) {
                    observer_->command_done(outcome, now - entry.submitted);
                }
            }
            RedisError why = error;
            if (i < sent_before) {
                why.outcome_unknown = outcome_unknown;
            }
            done.push_back(Done{std::move(entry.waiter), RedisResult<Replies>(std::move(why))});
        }
    }

private:
    // The reply reader moves its unread bytes to the front of its buffer after every reply,
    // once a kilobyte has been read. Fed a whole 64 KiB read of small replies (a listing's
    // batch), it would move most of the read for every few replies; fed small pieces, only what
    // is left of a piece.
    static constexpr std::size_t kFeedPiece = 4 * 1024;

    struct Entry {
        Waiter waiter;
        std::size_t expected;
        Replies replies;
        Clock::time_point submitted;
    };

    void take_reply(RespValue reply, std::vector<Done>& done, Clock::time_point now) {
        Entry& entry = entries_.front();
        if (observer_) {
            bool error_reply = std::holds_alternative<ErrorReply>(reply.value);
            observer_->command_done(error_reply ? CommandOutcome::ErrorReply : CommandOutcome::Ok,
                                    now - entry.submitted);
        }
        entry.replies.push_back(std::move(reply));
        if (entry.replies.size() < entry.expected) {
            return;
        }
        done.push_back(
            Done{std::move(entry.waiter), RedisResult<Replies>(std::move(entry.replies))});
        entries_.pop_front();
    }

    Writes writes_;
    ClientObserver* observer_;
    resp::Parser parser_;
    std::deque<Entry> entries_;  // sent or queued, in command order
    std::vector<Request::Payload>
        queue_;  // payloads of the last entries, not yet handed to a write
};

}  // namespace velkor::redis
