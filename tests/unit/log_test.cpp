#include <gtest/gtest.h>

#include <chrono>

#include "log/debug_format.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/logger.hpp"

namespace velkor::log {
namespace {

// Counts how often it is formatted.
struct Probe {
    static inline int formatted = 0;
};

}  // namespace
}  // namespace velkor::log

template <>
struct fmt::formatter<velkor::log::Probe> : fmt::formatter<std::string_view> {
    auto format(const velkor::log::Probe&, fmt::format_context& ctx) const {
        ++velkor::log::Probe::formatted;
        return fmt::formatter<std::string_view>::format("probe", ctx);
    }
};

namespace velkor::log {
namespace {

using namespace std::chrono;

TEST(LogFilter, DirectivesByTargetWithSubModulesAndFallbacks) {
    struct Case {
        std::string spec;
        Level level;
        Target target;
        bool enabled;
    };
    const Case cases[] = {
        {"", Level::Info, Target::Velkor, true},
        {"", Level::Debug, Target::Velkor, false},
        {"debug", Level::Debug, Target::HandlersUtil, true},
        {"warn", Level::Info, Target::Velkor, false},
        {"warn", Level::Warn, Target::Velkor, true},
        {"WARN", Level::Info, Target::Velkor, false},
        {"velkor::redis_repo=debug", Level::Debug, Target::RedisRepo, true},
        {"velkor::redis_repo=debug", Level::Debug, Target::Velkor, false},
        {"velkor::redis_repo=debug", Level::Info, Target::Velkor, true},
        {"velkor::handlers=trace", Level::Trace, Target::HandlersPeer, true},
        {"velkor::handlers=trace", Level::Trace, Target::Net, false},
        {"velkor::hand=trace", Level::Trace, Target::HandlersPeer, false},
        {"velkor=error,velkor::net=debug", Level::Info, Target::RedisRepo, false},
        {"velkor=error,velkor::net=debug", Level::Debug, Target::Net, true},
        {"velkor::net=debug,velkor=error", Level::Debug, Target::Net, true},
        {"debug,velkor::error=off", Level::Error, Target::Error, false},
        {"nonsense,velkor=verbose,=info,warn", Level::Info, Target::Velkor, false},
        {"nonsense", Level::Info, Target::Velkor, true},
        {" debug , velkor::net = warn ", Level::Info, Target::Net, false},
        {" debug , velkor::net = warn ", Level::Debug, Target::Velkor, true},
        {"info,debug", Level::Debug, Target::Velkor, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
            << '"' << c.spec << "\" " << level_column(c.level) << ' ' << target_name(c.target);
    }
}

std::string line(Level level, Target target, std::string_view span, bool color) {
    LineBuffer buf;
    auto when = sys_days{2026y / December / 15} + 4h + 16min + 33s + 123456us;
    begin_line(buf, when, level, target, span, color);
    buf.append(std::string_view("message text"));
    const Field fields[] = {{"status", "200 OK"}, {"latency_us", "35"}};
    end_line(buf, fields, color);
    return fmt::to_string(buf);
}

TEST(LogFormat, PlainLinesCarryTimeLevelSpanTargetMessageAndFields) {
    const Field span_fields[] = {{"method", "POST"}, {"uri", "/heartbeat"}};
    auto span = render_span("http_request", span_fields, false);
    EXPECT_EQ(span, "http_request{method=POST uri=/heartbeat}");
    EXPECT_EQ(line(Level::Info, Target::Velkor, span, false),
              "2026-12-15T04:16:33.123456Z  INFO http_request{method=POST uri=/heartbeat}: "
              "velkor: message text status=200 OK latency_us=35\n");
    EXPECT_EQ(line(Level::Error, Target::HandlersPeer, "", false),
              "2026-12-15T04:16:33.123456Z ERROR velkor::handlers::peer: message text "
              "status=200 OK latency_us=35\n");
    EXPECT_EQ(render_span("quiet", {}, false), "quiet");
}

TEST(LogFormat, ColourEscapesOnlyWhenAsked) {
    auto colored = line(Level::Warn, Target::Net, render_span("s", {}, true), true);
    EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
    EXPECT_NE(colored.find("\x1b[2m2026-12-15T04:16:33.123456Z\x1b[0m"), std::string::npos);
    EXPECT_EQ(line(Level::Warn, Target::Net, "s", false).find('\x1b'), std::string::npos);
}

TEST(LogFormat, TimestampsKeepMicrosecondsAndPadding) {
    LineBuffer buf;
    format_timestamp(buf, sys_days{2001y / January / 2} + 3h + 4min + 5s + 6us);
    EXPECT_EQ(fmt::to_string(buf), "2001-01-02T03:04:05.000006Z");
}

TEST(Logger, DisabledLevelsFormatNothing) {
    auto capture = std::make_unique<CaptureSink>();
    auto* sink = capture.get();
    logger().install(Filter::parse("warn"), false, std::move(capture));
    Probe::formatted = 0;
    info(Target::Velkor, nullptr, "{}", Probe{});
    EXPECT_EQ(Probe::formatted, 0);
    warn(Target::Velkor, nullptr, "kept {}", 1);
    Span hidden("http_request", Level::Info, Target::Velkor, {{"method", "GET"}});
    warn(Target::Velkor, &hidden, "outside a disabled span");
    EXPECT_EQ(sink->lines().size(), 2u);
    EXPECT_NE(sink->lines()[0].find(" WARN velkor: kept 1\n"), std::string::npos);
    EXPECT_NE(sink->lines()[1].find(" WARN velkor: outside a disabled span\n"), std::string::npos);
    logger().install(Filter(Level::Info), false, std::make_unique<StdoutSink>());
}

TEST(DebugFormat, OptionalValuesShowAbsentAndEmptyApart) {
    EXPECT_EQ(debug_option(std::optional<std::string>{}), "None");
    EXPECT_EQ(debug_option(std::optional<std::string>{""}), "Some(\"\")");
    EXPECT_EQ(debug_option(std::optional<std::string>{"a\"b\\c\n\x01"}),
              "Some(\"a\\\"b\\\\c\\n\\u{1}\")");
    EXPECT_EQ(debug_option(std::optional<std::uint32_t>{1}), "Some(1)");
    EXPECT_EQ(debug_option(std::optional<std::uint32_t>{}), "None");
}

}  // namespace
}  // namespace velkor::log
