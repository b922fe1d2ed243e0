#pragma once

#include <chrono>

namespace velkor::redis {

/// How one Redis command ended.
enum class CommandOutcome {
    Ok,          // a reply that is not an error reply
    ErrorReply,  // the server answered with an error
    Failed,      // I/O or protocol failure: the connection is dropped
    Timeout,     // no reply in time: the connection is dropped
};

/// Told the outcome of every command the client sends, on the thread of the connection that
/// sent it; an exporter implements it. Calls are on the hot path: one per reply.
class ClientObserver {
public:
    /// `round_trip` runs from handing the command to its connection to its reply (or failure).
    virtual void command_done(CommandOutcome outcome, std::chrono::nanoseconds round_trip) = 0;

protected:
    ~ClientObserver() = default;
};

}  // namespace velkor::redis
