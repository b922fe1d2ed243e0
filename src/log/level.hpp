#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::log {

/// Severity of an event, from the most verbose to the most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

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

inline constexpr std::size_t kTargetCount = 8;

inline constexpr std::array<std::string_view, kTargetCount> kTargetNames = {
    "velkor",
    "velkor::error",
    "velkor::redis_repo",
    "velkor::net",
    "velkor::handlers::peer",
    "velkor::handlers::rdma",
    "velkor::handlers::entity",
    "velkor::handlers::util",
};

constexpr std::string_view target_name(Target t) {
    return kTargetNames[static_cast<std::size_t>(t)];
}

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
