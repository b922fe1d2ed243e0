#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace velkor {

/// The one error of the service. Every payload is text, so it is a kind plus a message.
/// There is no constructor from a string: a `Result<std::string>` must never mistake a value
/// for an error.
class AppError {
public:
    enum class Kind { Redis, NotFound, Conflict, Serialization, Internal, NotReplicated };

    /// An empty internal error; `boost::system::result` needs one.
    AppError() = default;

    static AppError redis(std::string text) { return {Kind::Redis, std::move(text)}; }
    static AppError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static AppError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
    static AppError serialization(std::string text) {
        return {Kind::Serialization, std::move(text)};
    }
    static AppError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
    /// A change made on the Redis master that too few replicas acknowledged in time.
    static AppError not_replicated(std::string text) {
        return {Kind::NotReplicated, std::move(text)};
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    /// "Redis error: ...", "Not found: ...": the form used in log lines and process errors.
    std::string display() const;
    /// The `message` member of the JSON error body.
    std::string response_message() const;

    bool operator==(const AppError&) const = default;

private:
    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_ = Kind::Internal;
    std::string text_;
};

/// Needed by boost::system::result when `value()` is called on an error.
[[noreturn]] void throw_exception_from_error(const AppError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, AppError>;

}  // namespace velkor
