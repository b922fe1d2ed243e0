#pragma once

#include <boost/system/result.hpp>
#include <string>

namespace velkor::redis {

/// A failure of the Redis client: the connection, the protocol, the server's error reply, or a
/// reply of another shape than the command expects.
struct RedisError {
    enum class Kind { Io, Protocol, Reply, Type, Url };
    Kind kind;
    std::string message;
    /// Set for a request that had been handed to a write before it failed: Redis may have run
    /// it, and only its reply is missing, so its caller must not say that it failed. This is
    /// what the caller can say instead, as it stands; `message` still tells what happened to
    /// the connection. Empty for a request that never left.
    std::string outcome_unknown = {};

    /// The failed request had been written: its outcome is unknown.
    bool sent() const { return !outcome_unknown.empty(); }

    /// True when the connection that produced this error can no longer be trusted.
    bool breaks_connection() const { return kind == Kind::Io || kind == Kind::Protocol; }
};

[[noreturn]] void throw_exception_from_error(const RedisError& e,
                                             const boost::source_location& loc);

template <class T>
using RedisResult = boost::system::result<T, RedisError>;

}  // namespace velkor::redis
