/*
 * Builds the text of a log line in a caller's buffer: time, level, optional span and target first,
 * then, after the caller has added the message, the fields and the line break. Values are escaped
 * as they are appended, while the colour sequences around them are written raw, so escaping has to
 * happen before the two are mixed. Fixed parts of a line are prepared once per colour choice, and
 * the date and time text is cached per thread.
 */
#include "log/format.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "util/utf8.hpp"

namespace velkor::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return kReset;
}

// Printable ASCII only. DEL and bytes from 0x80 up are left to the slower path, which tells valid
// UTF-8 from stray bytes.
bool is_plain(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

template <class Out>
void put(Out& out, std::string_view s) {
    out.append(s.data(), s.data() + s.size());
}

template <class Out>
void append_escaped_to(Out& out, std::string_view text) {
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text.front());
        if (is_plain(c)) {
            // A whole run of printable characters is copied with one append, so ordinary text
            // costs few calls.
            std::size_t run = 1;
            while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) {
                ++run;
            }
            out.append(text.data(), text.data() + run);
            text.remove_prefix(run);
            continue;
        }
        // A length of 0 means no valid sequence starts here, and the byte is replaced below.
        std::size_t n = c >= 0x80 ? util::utf8_sequence_length(text) : 0;
        if (n > 0) {
            out.append(text.data(), text.data() + n);
            text.remove_prefix(n);
            continue;
        }
        // Exactly one byte is consumed, so the loop always advances and a valid character right
        // after a bad byte is still recognised.
        text.remove_prefix(1);
        if (c >= 0x80) {
            put(out, util::kReplacementCharacter);
        } else if (c == '\n') {
            put(out, "\\n");
        } else if (c == '\r') {
            put(out, "\\r");
        } else if (c == '\t') {
            put(out, "\\t");
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        }
    }
}

// The parts of a line that depend only on its level, its target or the colour choice, put
// together once: a line is then a handful of appends instead of one for every colour escape.
struct Pieces {
    std::string before_time;                       // the time stamp's colour
    std::array<std::string, kLevelCount> level;    // from the time stamp to the span
    std::string after_span;                        // the span's colon
    std::array<std::string, kTargetCount> target;  // the target and its colon
    std::string field_name_start;                  // before a field's name
    std::string field_equals;                      // between a field's name and value

    // Some colours open in one piece and close in the next: `before_time` starts the dim text that
    // the reset at the head of `level` ends, and `field_name_start` starts the italics that
    // `field_equals` ends. Changing one of a pair means changing the other, or the style runs on
    // into the text that follows.
    explicit Pieces(bool color) {
        auto dim = [color](std::string_view s) {
            return color ? fmt::format("{}{}{}", kDim, s, kReset) : std::string(s);
        };
        before_time = color ? std::string(kDim) : std::string();
        for (std::size_t i = 0; i < level.size(); ++i) {
            auto l = static_cast<Level>(i);
            level[i] =
                color ? fmt::format("{} {}{}{} ", kReset, level_color(l), level_column(l), kReset)
                      : fmt::format(" {} ", level_column(l));
        }
        after_span = dim(":") + ' ';
        for (std::size_t i = 0; i < target.size(); ++i) {
            target[i] = dim(fmt::format("{}:", target_name(static_cast<Target>(i)))) + ' ';
        }
        field_name_start = color ? std::string(kItalic) : std::string();
        field_equals = color ? fmt::format("{}{}", kReset, dim("=")) : std::string("=");
    }
};

// Both sets are built on the first call, whichever is asked for. They are constant afterwards, so
// threads share them without a lock.
const Pieces& pieces(bool color) {
    static const Pieces colored(true);
    static const Pieces plain(false);
    return color ? colored : plain;
}

// `leading_space` separates the first field from a message before it; inside a span's braces it is
// false. Only values are escaped: names are written as given, so they must be fixed text from the
// code.
template <class Out>
void append_fields(Out& out, std::span<const Field> fields, bool color, bool leading_space) {
    const Pieces& p = pieces(color);
    bool first = true;
    for (const auto& f : fields) {
        if (!first || leading_space) {
            out.push_back(' ');
        }
        first = false;
        put(out, p.field_name_start);
        put(out, f.name);
        put(out, p.field_equals);
        append_escaped_to(out, f.value);
    }
}

}  // namespace

void append_escaped(LineBuffer& out, std::string_view text) {
    append_escaped_to(out, text);
}

// `from` must not exceed the buffer's size.
void escape_from(LineBuffer& out, std::size_t from) {
    std::size_t i = from;
    while (i < out.size() && is_plain(static_cast<unsigned char>(out[i]))) {
        ++i;
    }
    if (i == out.size()) {
        return;  // the common case: nothing to change
    }
    // The tail is copied first because it is both source and destination: escaping can lengthen
    // it, and appending in place would overwrite text not yet read.
    std::string rest(out.data() + i, out.size() - i);
    out.resize(i);
    append_escaped_to(out, rest);
}

void format_timestamp(LineBuffer& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto secs = micros / 1'000'000;
    auto frac = micros % 1'000'000;
    // Division rounds toward zero, so times before 1970 need a borrow: -1 µs gives 0 s and -1,
    // which becomes -1 s and 999999, the last microsecond of the previous day.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    // The date and time change once a second; each thread keeps its last one formatted. The
    // calendar arithmetic is done here because gmtime_r takes glibc's time-zone lock, which
    // every request's log line would contend for.
    constexpr std::size_t kPrefix = 19;  // "2026-12-15T04:16:33"
    // The starting value matches no real second, so a thread's first call fills `prefix`.
    thread_local std::int64_t cached_secs = std::numeric_limits<std::int64_t>::min();
    thread_local char prefix[kPrefix + 1];
    if (secs != cached_secs) {
        // `floor` rounds down for negative times as well, which keeps `time_of_day` within 0 to
        // 86399. For example, 15393 gives 15393 / 3600 = 4, 256 % 60 = 16 and 15393 % 60 = 33,
        // hence 04:16:33.
        auto day = floor<days>(sys_seconds(seconds(secs)));
        year_month_day date(day);
        auto time_of_day = secs - duration_cast<seconds>(day.time_since_epoch()).count();
        fmt::format_to_n(prefix,
                         kPrefix,
                         "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                         static_cast<int>(date.year()),
                         static_cast<unsigned>(date.month()),
                         static_cast<unsigned>(date.day()),
                         time_of_day / 3600,
                         time_of_day / 60 % 60,
                         time_of_day % 60);
        cached_secs = secs;
    }
    char tail[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
    // Digits are filled from the right and the zeros stay in front: 1234 becomes `.001234Z`.
    for (int i = 6; i > 0; --i) {
        tail[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    out.append(prefix, prefix + kPrefix);
    out.append(tail, tail + sizeof(tail));
}

// The result already holds escaped values and, with `color`, raw colour sequences. It must go into
// a line as it is, since escaping it again would print the colours as text.
std::string render_span(std::string_view name, std::span<const Field> fields, bool color) {
    // Put together on the stack and copied out once: growing a string piece by piece would
    // allocate several times for every request.
    LineBuffer out;
    if (color) {
        put(out, kBold);
        put(out, name);
        put(out, kReset);
        if (!fields.empty()) {
            put(out, kBold);
            out.push_back('{');
            put(out, kReset);
            append_fields(out, fields, true, false);
            put(out, kBold);
            out.push_back('}');
            put(out, kReset);
        }
    } else {
        put(out, name);
        if (!fields.empty()) {
            out.push_back('{');
            append_fields(out, fields, false, false);
            out.push_back('}');
        }
    }
    return fmt::to_string(out);
}

// `span` is copied without escaping, so it must come from `render_span`. The message belongs
// directly after this call, and the caller notes the buffer's size at that point to know where
// escaping starts.
void begin_line(LineBuffer& out,
                std::chrono::system_clock::time_point when,
                Level level,
                Target target,
                std::string_view span,
                bool color) {
    const Pieces& p = pieces(color);
    put(out, p.before_time);
    format_timestamp(out, when);
    put(out, p.level[static_cast<std::size_t>(level)]);
    if (!span.empty()) {
        put(out, span);
        put(out, p.after_span);
    }
    put(out, p.target[static_cast<std::size_t>(target)]);
}

// Must come after the message has been escaped; otherwise the line break and the colours of the
// fields would be escaped with it.
void end_line(LineBuffer& out, std::span<const Field> fields, bool color) {
    append_fields(out, fields, color, true);
    out.push_back('\n');
}

}  // namespace velkor::log
