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

    /// True when the connection that produced this error can no longer be trusted.
    bool breaks_connection() const { return kind == Kind::Io || kind == Kind::Protocol; }
};

[[noreturn]] void throw_exception_from_error(const RedisError& e,
                                             const boost::source_location& loc);

template <class T>
using RedisResult = boost::system::result<T, RedisError>;

}  // namespace velkor::redis
