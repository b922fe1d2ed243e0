/*
 * Words an AppError for its two audiences and turns it into an exception when a failed result is
 * unwrapped. For a NotFound error with text "x", display() gives "Not found: x" while
 * response_message() gives just "x"; only Redis and Serialization keep a prefix in both.
 */
#include "error/app_error.hpp"

#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace velkor {

std::string AppError::display() const {
    switch (kind_) {
        case Kind::Redis:
            return "Redis error: " + text_;
        case Kind::NotFound:
            return "Not found: " + text_;
        case Kind::Conflict:
            return "Conflict: " + text_;
        case Kind::Serialization:
            return "Serialization error: " + text_;
        case Kind::Internal:
            return "Internal error: " + text_;
        case Kind::NotReplicated:
            return "Not replicated: " + text_;
    }
    // Reached only if kind_ holds none of the enumerators, since each of them returns above.
    return text_;
}

std::string AppError::response_message() const {
    switch (kind_) {
        case Kind::Redis:
            return "Redis: " + text_;
        case Kind::Serialization:
            return "Serialization: " + text_;
        case Kind::NotFound:
        case Kind::Conflict:
        case Kind::Internal:
        case Kind::NotReplicated:
            return text_;
    }
    return text_;
}

void throw_exception_from_error(const AppError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.display()), loc);
}

}  // namespace velkor
