#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/level.hpp"
#include "log/sink.hpp"
#include "log/span.hpp"

namespace velkor::log {

/// The process-wide logger: a filter, the colour choice and a sink. Installed once at start,
/// before any other thread exists; read-only afterwards.
class Logger {
public:
    Logger();

    bool enabled(Level level, Target target) const { return filter_.enabled(level, target); }
    bool color() const { return color_; }

    void begin(LineBuffer& out, Level level, Target target, const Span* span) const;
    /// Escapes the message (from `message_start` on), adds the fields and hands the line on.
    void finish(LineBuffer& out,
                std::size_t message_start,
                std::initializer_list<Field> fields) const;
    /// Waits a bounded time for the lines logged so far to be written.
    void flush() const;

    void install(Filter filter, bool color, std::unique_ptr<Sink> sink);

    std::uint64_t dropped_lines() const { return dropped_lines_.load(std::memory_order_relaxed); }
    void count_dropped_lines(std::uint64_t n) {
        dropped_lines_.fetch_add(n, std::memory_order_relaxed);
    }

private:
    Filter filter_;
    bool color_ = true;
    std::unique_ptr<Sink> sink_;
    std::atomic<std::uint64_t> dropped_lines_{0};
};

Logger& logger();

/// Log lines lost since start because the output refused them (a line is never retried, so a
/// broken output cannot hold a request back). The metrics read this.
inline std::uint64_t dropped_lines() {
    return logger().dropped_lines();
}
inline void count_dropped_lines(std::uint64_t n) {
    logger().count_dropped_lines(n);
}

/// Builds the filter from VELKOR_LOG and the colour choice from NO_COLOR, writing to stdout
/// through a bounded queue.
void install_from_environment();

/// One WARN line per VELKOR_LOG directive that install_from_environment skipped, for the server
/// to say at start-up (the other commands' standard output is their answer, not a log).
void report_skipped_directives();

inline bool enabled(Level level, Target target) {
    return logger().enabled(level, target);
}

/// Logs one event. Nothing is formatted when the level is disabled for the target.
template <class... Args>
void write(Level level,
           Target target,
           const Span* span,
           fmt::format_string<Args...> format,
           Args&&... args) {
    const Logger& lg = logger();
    if (!lg.enabled(level, target)) {
        return;
    }
    LineBuffer buf;
    lg.begin(buf, level, target, span);
    std::size_t message_start = buf.size();
    fmt::format_to(fmt::appender(buf), format, std::forward<Args>(args)...);
    lg.finish(buf, message_start, {});
}

/// Logs an event with a fixed message and extra fields.
void event(Level level,
           Target target,
           const Span* span,
           std::string_view message,
           std::initializer_list<Field> fields);

template <class... Args>
void trace(Target t, const Span* s, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Trace, t, s, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(Target t, const Span* s, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Debug, t, s, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(Target t, const Span* s, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, t, s, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(Target t, const Span* s, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, t, s, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(Target t, const Span* s, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, t, s, f, std::forward<Args>(args)...);
}

}  // namespace velkor::log
