#pragma once

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/level.hpp"

namespace velkor::log {

/// An extra `name=value` pair printed after the message.
struct Field {
    std::string_view name;
    std::string_view value;
};

using LineBuffer = fmt::memory_buffer;

/// Appends `text` so that it cannot break or colour the line: line breaks, tabs and other
/// control characters are written as `\n`, `\r`, `\t` or `\u{1b}`, and bytes that are not
/// UTF-8 as U+FFFD. Every value that came from outside passes through here.
void append_escaped(LineBuffer& out, std::string_view text);

/// Escapes, as `append_escaped` does, everything of `out` from `from` on.
void escape_from(LineBuffer& out, std::size_t from);

/// "2026-12-15T04:16:33.123456Z": RFC 3339, UTC, microseconds.
void format_timestamp(LineBuffer& out, std::chrono::system_clock::time_point when);

/// A span as it prefixes a line, without the trailing colon: `http_request{method=GET uri=/}`.
std::string render_span(std::string_view name, std::span<const Field> fields, bool color);

/// Everything of a line up to the message: time, level, span, target.
/// `span` is the rendered span, or empty when the event is outside any enabled span.
void begin_line(LineBuffer& out,
                std::chrono::system_clock::time_point when,
                Level level,
                Target target,
                std::string_view span,
                bool color);

/// The fields after the message and the line break.
void end_line(LineBuffer& out, std::span<const Field> fields, bool color);

}  // namespace velkor::log
