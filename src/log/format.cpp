#include "log/format.hpp"

#include <ctime>
#include <iterator>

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

void append(LineBuffer& out, std::string_view s) {
    out.append(s.data(), s.data() + s.size());
}

template <class Out>
void append_fields(Out& out, std::span<const Field> fields, bool color, bool leading_space) {
    bool first = true;
    for (const auto& f : fields) {
        if (!first || leading_space) {
            out.push_back(' ');
        }
        first = false;
        if (color) {
            fmt::format_to(std::back_inserter(out),
                           "{}{}{}{}={}{}",
                           kItalic,
                           f.name,
                           kReset,
                           kDim,
                           kReset,
                           f.value);
        } else {
            fmt::format_to(std::back_inserter(out), "{}={}", f.name, f.value);
        }
    }
}

}  // namespace

void format_timestamp(LineBuffer& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(micros / 1'000'000);
    auto frac = micros % 1'000'000;
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    fmt::format_to(std::back_inserter(out),
                   "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   frac);
}

std::string render_span(std::string_view name, std::span<const Field> fields, bool color) {
    std::string out;
    if (color) {
        fmt::format_to(std::back_inserter(out), "{}{}{}", kBold, name, kReset);
        if (!fields.empty()) {
            fmt::format_to(std::back_inserter(out), "{}{{{}", kBold, kReset);
            append_fields(out, fields, true, false);
            fmt::format_to(std::back_inserter(out), "{}}}{}", kBold, kReset);
        }
    } else {
        out.append(name);
        if (!fields.empty()) {
            out.push_back('{');
            append_fields(out, fields, false, false);
            out.push_back('}');
        }
    }
    return out;
}

void begin_line(LineBuffer& out,
                std::chrono::system_clock::time_point when,
                Level level,
                Target target,
                std::string_view span,
                bool color) {
    if (color) {
        append(out, kDim);
        format_timestamp(out, when);
        append(out, kReset);
        out.push_back(' ');
        append(out, level_color(level));
        append(out, level_column(level));
        append(out, kReset);
        out.push_back(' ');
        if (!span.empty()) {
            append(out, span);
            fmt::format_to(std::back_inserter(out), "{}:{} ", kDim, kReset);
        }
        fmt::format_to(std::back_inserter(out), "{}{}:{} ", kDim, target_name(target), kReset);
    } else {
        format_timestamp(out, when);
        out.push_back(' ');
        append(out, level_column(level));
        out.push_back(' ');
        if (!span.empty()) {
            append(out, span);
            append(out, ": ");
        }
        append(out, target_name(target));
        append(out, ": ");
    }
}

void end_line(LineBuffer& out, std::span<const Field> fields, bool color) {
    append_fields(out, fields, color, true);
    out.push_back('\n');
}

}  // namespace velkor::log
