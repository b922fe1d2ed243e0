#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::log {

/// Severity of an event, from the most verbose to the most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// Number of levels; they are numbered 0 .. kLevelCount - 1.
inline constexpr std::size_t kLevelCount = static_cast<std::size_t>(Level::Error) + 1;

/// Every module that logs. A target is printed as its module path.
enum class Target : std::uint8_t {
    Velkor,
    Error,
    RedisRepo,
    Net,
    HandlersPeer,
    HandlersRdma,
    HandlersEntity,
    HandlersUtil,
};

/// The module path a target is printed as. A switch without a default, so that a target added to
/// the enum without a name here fails the build (-Wswitch under -Werror).
constexpr std::string_view target_name(Target t) {
    switch (t) {
        case Target::Velkor:
            return "velkor";
        case Target::Error:
            return "velkor::error";
        case Target::RedisRepo:
            return "velkor::redis_repo";
        case Target::Net:
            return "velkor::net";
        case Target::HandlersPeer:
            return "velkor::handlers::peer";
        case Target::HandlersRdma:
            return "velkor::handlers::rdma";
        case Target::HandlersEntity:
            return "velkor::handlers::entity";
        case Target::HandlersUtil:
            return "velkor::handlers::util";
    }
    return {};
}

namespace detail {
// Counts the named targets from zero up: the first value without a name ends the enum, so the
// count follows the switch above instead of being kept in step by hand.
constexpr std::size_t count_targets() {
    std::size_t n = 0;
    while (n <= UINT8_MAX && !target_name(static_cast<Target>(n)).empty()) {
        ++n;
    }
    return n;
}
}  // namespace detail

/// Number of targets; they are numbered 0 .. kTargetCount - 1.
inline constexpr std::size_t kTargetCount = detail::count_targets();

/// The level as the five-character, right-aligned column of a log line.
constexpr std::string_view level_column(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "?????";
}

/// Reads a level name as written in a filter directive (any case).
std::optional<Level> parse_level(std::string_view text);

}  // namespace velkor::log
