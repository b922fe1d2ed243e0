#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "log/format.hpp"
#include "log/level.hpp"

namespace velkor::log {

/// A named context with fields that prefixes every line logged inside it, such as
/// `http_request{method=POST uri=/heartbeat}`. Created once per request as a local value and
/// passed on by pointer; a span whose level is filtered out for its target prefixes nothing.
class Span {
public:
    Span() = default;
    Span(std::string_view name, Level level, Target target, std::initializer_list<Field> fields);
    /// The same with a number of fields known only at run time.
    Span(std::string_view name, Level level, Target target, std::span<const Field> fields);

    bool enabled() const { return !rendered_.empty(); }
    std::string_view rendered() const { return rendered_; }

private:
    std::string rendered_;
};

}  // namespace velkor::log
