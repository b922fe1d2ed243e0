/*
 * Checks logging from the filter to the descriptor: which levels pass, how a line is laid out and
 * escaped, and how AsyncSink behaves when its reader is slow or gone. Filter and format tests call
 * the functions directly. Logger tests install a CaptureSink in the process-wide logger, read its
 * lines, and finish by installing a stdout sink for the tests after them. AsyncSink tests write
 * into a small pipe whose reading end they hold, which lets them decide when the sink can make
 * progress.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "log/debug_format.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/logger.hpp"

namespace velkor::log {
namespace {

// Counts how often it is formatted.
struct Probe {
    // Shared by all probes, so a test sets it to zero before counting.
    static inline int formatted = 0;
};

}  // namespace
}  // namespace velkor::log

// A specialisation of fmt::formatter can't be declared inside velkor::log, so the namespaces are
// closed above and opened again below. It must also come before the first use that formats a
// Probe.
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
    // Without a usable directive the level is info. A target prefix covers whole path segments:
    // velkor::handlers reaches velkor::handlers::peer, velkor::hand does not. The longer match
    // wins whatever the order, which the two velkor=error rows with swapped directives show, and
    // among equals the last wins, as in "info,debug". Bad directives are skipped and the good ones
    // beside them still apply.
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
        // A value read from a file may end in a line break.
        {"velkor::net=debug\r\n", Level::Debug, Target::Net, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
            << '"' << c.spec << "\" " << level_column(c.level) << ' ' << target_name(c.target);
    }
}

TEST(Filter, ReportsEachSkippedDirectiveAsWritten) {
    std::vector<std::string> skipped;
    Filter::parse(" nonsense ,velkor=verbose,=info,warn,bad target=debug,,velkor::net=off",
                  &skipped);
    // Blanks around a directive are trimmed before it is reported. The empty one between two
    // commas is passed over in silence, and valid ones such as warn are not listed.
    EXPECT_EQ(
        skipped,
        (std::vector<std::string>{"nonsense", "velkor=verbose", "=info", "bad target=debug"}));
    skipped.clear();
    Filter::parse("info,velkor::net = debug", &skipped);
    EXPECT_TRUE(skipped.empty());
}

// Builds a line in the three steps it needs: begin_line writes everything before the message, the
// message is appended, and end_line adds the fields and the line break. The time is fixed so that
// the whole text can be compared. A span must be rendered with the same colour setting as the
// line.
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
    // Levels fill five columns, hence the extra space before INFO. With an empty span, its text
    // and its colon are both left out.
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
    // Without colour no escape character may appear at all, since the output may go to a file.
    EXPECT_EQ(line(Level::Warn, Target::Net, "s", false).find('\x1b'), std::string::npos);
}

TEST(LogFormat, ColouredLineWhole) {
    const Field span_fields[] = {{"method", "GET"}};
    auto span = render_span("s", span_fields, true);
    EXPECT_EQ(
        span,
        "\x1b[1ms\x1b[0m\x1b[1m{\x1b[0m\x1b[3mmethod\x1b[0m\x1b[2m=\x1b[0mGET\x1b[1m}\x1b[0m");
    EXPECT_EQ(line(Level::Warn, Target::Net, span, true),
              "\x1b[2m2026-12-15T04:16:33.123456Z\x1b[0m \x1b[33m WARN\x1b[0m " + span +
                  "\x1b[2m:\x1b[0m \x1b[2mvelkor::net:\x1b[0m message text "
                  "\x1b[3mstatus\x1b[0m\x1b[2m=\x1b[0m200 OK "
                  "\x1b[3mlatency_us\x1b[0m\x1b[2m=\x1b[0m35\n");
}

TEST(LogFormat, TimestampsKeepMicrosecondsAndPadding) {
    LineBuffer buf;
    // 6 microseconds must become .000006; without padding it would read as .6, a different time.
    format_timestamp(buf, sys_days{2001y / January / 2} + 3h + 4min + 5s + 6us);
    EXPECT_EQ(fmt::to_string(buf), "2001-01-02T03:04:05.000006Z");
}

TEST(Logger, DisabledLevelsFormatNothing) {
    auto capture = std::make_unique<CaptureSink>();
    auto* sink = capture.get();
    logger().install(Filter::parse("warn"), false, std::move(capture));
    Probe::formatted = 0;
    // The filter is at warn, so the call must return before it formats its arguments. The counter
    // shows this where an absent line would not.
    info(Target::Velkor, nullptr, "{}", Probe{});
    EXPECT_EQ(Probe::formatted, 0);
    warn(Target::Velkor, nullptr, "kept {}", 1);
    // An info span under a warn filter is disabled. Lines logged within it are still written, but
    // without the span's prefix.
    Span hidden("http_request", Level::Info, Target::Velkor, {{"method", "GET"}});
    warn(Target::Velkor, &hidden, "outside a disabled span");
    EXPECT_EQ(sink->lines().size(), 2u);
    EXPECT_NE(sink->lines()[0].find(" WARN velkor: kept 1\n"), std::string::npos);
    EXPECT_NE(sink->lines()[1].find(" WARN velkor: outside a disabled span\n"), std::string::npos);
    logger().install(Filter(Level::Info), false, std::make_unique<StdoutSink>());
}

TEST(LogFormat, OutsideTextCannotBreakOrColourALine) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Control characters become visible escapes and valid UTF-8 passes through. Each byte that
    // can't be decoded gets its own U+FFFD, so the three bytes of an encoded surrogate give three.
    // The NUL text is split in two literals because "\x00de" would be read as one long hex escape;
    // its length is 3 + 1 + 3 + 1 = 8.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\nINFO forged", "a\\nINFO forged"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {std::string_view("nul\x00"
                          "del\x7f",
                          8),
         "nul\\u{0}del\\u{7f}"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        LineBuffer buf;
        append_escaped(buf, c.in);
        EXPECT_EQ(fmt::to_string(buf), c.out) << c.in;
    }

    // Messages, fields and span fields all pass through it; the line keeps its own colours.
    for (bool color : {false, true}) {
        auto capture = std::make_unique<CaptureSink>();
        auto* sink = capture.get();
        logger().install(Filter(Level::Info), color, std::move(capture));
        Span span("http_request", Level::Info, Target::Velkor, {{"uri", "/x\ny"}});
        info(Target::Velkor, &span, "entity {}", "a\n2026-01-01T00:00:00Z ERROR x");
        event(Level::Info, Target::Velkor, nullptr, "done", {{"id", "\x1b]0;t\x07"}});
        auto lines = sink->lines();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& l : lines) {
            // The only line break is the last character, so one event stays one line whatever its
            // text holds.
            EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
        }
        EXPECT_NE(lines[0].find("/x\\ny"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("entity a\\n2026"), std::string::npos);
        EXPECT_NE(lines[1].find("\\u{1b}]0;t\\u{7}"), std::string::npos) << lines[1];
        // Coloured lines contain escape characters of their own, so the check looks for the
        // sequence from the field, not for any escape.
        EXPECT_EQ(lines[1].find("\x1b]"), std::string::npos);
    }
    logger().install(Filter(Level::Info), false, std::make_unique<StdoutSink>());
}

// A pipe whose reader the test controls; its buffer is made small so it fills quickly.
struct Pipe {
    int fds[2];
    Pipe() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    // Closes both ends, so a sink writing to fds[1] must be gone by then. The tests declare the
    // pipe before the sink, and destruction runs in reverse.
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Reads for `time`, or less once `enough` bytes came.
    std::string read_for(std::chrono::milliseconds time, std::size_t enough = SIZE_MAX) {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string out;
        auto end = std::chrono::steady_clock::now() + time;
        char buf[65536];
        // `enough` is checked between reads, so the result can be longer than asked for, by up to
        // one buffer.
        while (std::chrono::steady_clock::now() < end && out.size() < enough) {
            ssize_t n = ::read(fds[0], buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            } else {
                // Reached when the pipe is empty, and also at end of input or on an error: each
                // just waits and tries again until the time is up.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return out;
    }
};

TEST(AsyncSink, AStuckReaderCostsLinesNotTime) {
    Pipe pipe;
    auto sink = std::make_unique<AsyncSink>(
        pipe.fds[1], 16 * 1024, [](std::uint64_t n) { return fmt::format("lost {}\n", n); });
    // Each line is 4 digits, a blank and these 99 characters, 104 in all plus the line break.
    // 5,000 of them make 525,000 bytes, against 16 KiB of queue and a pipe of about 4 KiB.
    const std::string line(99, 'x');
    // Far more than the pipe and the queue hold: writing must neither block nor fail.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) {
        sink->write(fmt::format("{:04} {}\n", i, line));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // Reading makes room in the pipe, which lets the stuck writer continue and the flush below
    // finish.
    auto first = pipe.read_for(std::chrono::milliseconds(300));
    sink->write("after\n");
    ASSERT_TRUE(sink->flush(std::chrono::seconds(5)));
    auto text = first + pipe.read_for(std::chrono::milliseconds(100));

    // Whole lines in order, and the count lost reported once writing works again. Lines queued
    // after the first drops may be written after that report: the writer empties the queue
    // while the loop above still fills it.
    std::size_t kept = 0;
    int last = -1;
    std::size_t pos = 0;
    std::uint64_t reported = 0;
    bool after = false;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string l = text.substr(pos, end - pos);
        pos = end + 1;
        if (l.starts_with("lost ")) {
            // Added up, because losses may be reported in more than one line.
            reported += std::stoull(l.substr(5));
        } else if (l == "after") {
            after = true;
        } else {
            ASSERT_EQ(l.size(), 104u) << l;
            int n = std::stoi(l.substr(0, 4));
            // Numbers may jump where lines were dropped but must not go back or repeat.
            EXPECT_GT(n, last);
            last = n;
            ++kept;
        }
    }
    EXPECT_TRUE(after);
    EXPECT_GT(reported, 0u);
    // Each line was either written whole or counted as lost. "after" is not part of the 5,000 and
    // is left out of `kept`.
    EXPECT_EQ(kept + reported, 5000u);
}

TEST(AsyncSink, AQueueHalfFullOrAFlushIsWrittenWithoutWaitingToGatherMore) {
    using namespace std::chrono_literals;
    Pipe pipe;
    // The last argument is how long the sink may wait to gather more. At one hour, whatever
    // arrives within the test's seconds must come from the half-full queue or from the flush.
    AsyncSink sink(
        pipe.fds[1], 16 * 1024, [](std::uint64_t) { return std::string(); }, std::chrono::hours(1));
    const std::string line = std::string(99, 'x') + '\n';
    std::string lines;
    for (int i = 0; i < 90; ++i) {  // 9,000 bytes: just over half the queue
        sink.write(line);
        lines += line;
    }
    // At least the half is written at once. The writer may take the queue at any moment of the
    // loop above, so the lines queued while that write runs can wait for the next hurry.
    auto first = pipe.read_for(10s, 8 * 1024);
    EXPECT_GE(first.size(), 8 * 1024u);
    // Guards the subtraction further down: the sizes are unsigned, so a longer `first` would wrap
    // around to a huge count.
    ASSERT_LE(first.size(), lines.size());

    sink.write("last\n");
    auto start = std::chrono::steady_clock::now();
    // At most 9,000 - 8,192 = 808 bytes and the last line are left, which fit in the pipe, so the
    // flush can finish although nobody is reading.
    EXPECT_TRUE(sink.flush(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The 5 is the length of "last\n"; with it the read stops as soon as everything has come.
    EXPECT_EQ(first + pipe.read_for(10s, lines.size() - first.size() + 5), lines + "last\n");
}

TEST(AsyncSink, AGoneReaderIsNotAnError) {
    Pipe pipe;
    ::close(pipe.fds[0]);
    // Gives the slot a descriptor again, so that the destructor closes one the pipe owns and not a
    // number already closed.
    pipe.fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // SIGPIPE is ignored by the program at start; here the test does the same for itself.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    {
        // The inner scope ends the sink before the old SIGPIPE handling returns. A write after
        // that point could kill the process.
        AsyncSink sink(pipe.fds[1], 1024, [](std::uint64_t) { return std::string(); });
        for (int i = 0; i < 100; ++i) {
            sink.write("line\n");
        }
        // Writes fail here, yet flush must report success and not wait for a reader that won't
        // return.
        EXPECT_TRUE(sink.flush(std::chrono::seconds(5)));
    }
    std::signal(SIGPIPE, old);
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
