#include "log/logger.hpp"

#include <cstdlib>

#include "util/env.hpp"

namespace velkor::log {

Span::Span(std::string_view name, Level level, Target target, std::initializer_list<Field> fields) {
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

void Logger::finish(LineBuffer& out, std::initializer_list<Field> fields) const {
    end_line(out, fields, color_);
    sink_->write(std::string_view(out.data(), out.size()));
}

void Logger::install(Filter filter, bool color, std::unique_ptr<Sink> sink) {
    filter_ = filter;
    color_ = color;
    sink_ = std::move(sink);
}

Logger& logger() {
    static Logger instance;
    return instance;
}

void install_from_environment() {
    Filter filter(Level::Info);
    if (auto spec = util::env_text("VELKOR_LOG")) {
        filter = Filter::parse(*spec);
    }
    const char* no_color = std::getenv("NO_COLOR");
    bool color = no_color == nullptr || *no_color == '\0';
    logger().install(filter, color, std::make_unique<StdoutSink>());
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
    buf.append(message.data(), message.data() + message.size());
    lg.finish(buf, fields);
}

}  // namespace velkor::log
