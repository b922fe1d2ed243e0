/*
 * Holds the process-wide logger and carries an event from the level check to the sink. An enabled
 * event gets its line start, then its message, and is finished by escaping the message, adding the
 * fields and handing the complete line to the sink in one write. Spans are rendered once when
 * constructed and reused as a prefix. Setup from the environment replaces the filter, the colour
 * choice and the sink together.
 */
#include "log/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/env.hpp"

namespace velkor::log {

namespace {

// Room for a few thousand request lines: a burst while the reader is briefly slow is kept,
// a reader that stopped costs at most this much memory.
constexpr std::size_t kQueueBytes = 1024 * 1024;
constexpr auto kExitFlushTime = std::chrono::seconds(1);

// Set once by install_from_environment, before any thread starts.
std::vector<std::string>& skipped_directives() {
    static std::vector<std::string> skipped;
    return skipped;
}

}  // namespace

Span::Span(std::string_view name, Level level, Target target, std::initializer_list<Field> fields)
    : Span(name, level, target, std::span<const Field>(fields.begin(), fields.size())) {}

// Whether the span is shown, and in colour, is settled here: a later `install` does not change it.
// For a disabled level nothing is rendered, and lines logged within the span carry no prefix. The
// fields are turned into text at once, so their views need only last for this call.
Span::Span(std::string_view name, Level level, Target target, std::span<const Field> fields) {
    const Logger& lg = logger();
    if (lg.enabled(level, target)) {
        rendered_ = render_span(name, fields, lg.color());
    }
}

Logger::Logger() : sink_(std::make_unique<StdoutSink>()) {}

void Logger::begin(LineBuffer& out, Level level, Target target, const Span* span) const {
    std::string_view rendered = span != nullptr ? span->rendered() : std::string_view{};
    begin_line(out, std::chrono::system_clock::now(), level, target, rendered, color_);
}

void Logger::finish(LineBuffer& out,
                    std::size_t message_start,
                    std::initializer_list<Field> fields) const {
    // Only the message is escaped at this point. What precedes `message_start` holds wanted colour
    // sequences, and the fields escape their own values.
    escape_from(out, message_start);
    end_line(out, fields, color_);
    sink_->write(std::string_view(out.data(), out.size()));
}

void Logger::flush() const {
    sink_->flush(kExitFlushTime);
}

// The members are replaced without a lock, so this must run before other threads log.
void Logger::install(Filter filter, bool color, std::unique_ptr<Sink> sink) {
    filter_ = filter;
    color_ = color;
    sink_ = std::move(sink);
}

// Created on first use, so logging works before `install`, through the sink set in the
// constructor.
Logger& logger() {
    static Logger instance;
    return instance;
}

void install_from_environment() {
    Filter filter(Level::Info);
    if (auto spec = util::env_text("VELKOR_LOG")) {
        skipped_directives().clear();
        filter = Filter::parse(*spec, &skipped_directives());
    }
    const char* no_color = std::getenv("NO_COLOR");
    // An empty `NO_COLOR` counts as unset: `NO_COLOR=1` turns colours off, `NO_COLOR=` leaves them
    // on.
    bool color = no_color == nullptr || *no_color == '\0';
    // Captures copies, since the sink uses it after this function has returned. The line is built
    // directly because `event` would send it through the sink again.
    auto lost_line = [filter, color](std::uint64_t count) {
        if (!filter.enabled(Level::Warn, Target::Velkor)) {
            return std::string();
        }
        LineBuffer buf;
        begin_line(buf, std::chrono::system_clock::now(), Level::Warn, Target::Velkor, {}, color);
        fmt::format_to(fmt::appender(buf),
                       "{} log lines were lost while standard output was not accepting them",
                       count);
        end_line(buf, {}, color);
        return fmt::to_string(buf);
    };
    logger().install(
        filter, color, std::make_unique<AsyncSink>(STDOUT_FILENO, kQueueBytes, lost_line));
}

// Call after `install_from_environment`, which fills the list and installs the sink these warnings
// should reach.
void report_skipped_directives() {
    for (const auto& directive : skipped_directives()) {
        warn(Target::Velkor,
             nullptr,
             "VELKOR_LOG: skipped the directive \"{}\": not a level, \"off\" or target=level",
             directive);
    }
}

void event(Level level,
           Target target,
           const Span* span,
           std::string_view message,
           std::initializer_list<Field> fields) {
    const Logger& lg = logger();
    if (!lg.enabled(level, target)) {
        return;
    }
    LineBuffer buf;
    lg.begin(buf, level, target, span);
    // Taken between the line start and the message, so that `finish` escapes the message alone.
    std::size_t message_start = buf.size();
    buf.append(message.data(), message.data() + message.size());
    lg.finish(buf, message_start, fields);
}

}  // namespace velkor::log
