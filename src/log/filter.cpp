/*
 * Turns a comma-separated directive string into one numeric threshold per target, so that a later
 * check is a single comparison. Parsing first collects the readable directives, then resolves them
 * for each target by the length of the name that matched. Targets that no directive covers stay at
 * Info.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace velkor::log {

namespace {

// A directive target covers the target itself and its sub-modules ("velkor::handlers" covers
// "velkor::handlers::peer", but not "velkor::handlersx").
bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) {
        return false;
    }
    return target.size() == directive_target.size() ||
           target.substr(directive_target.size()).starts_with("::");
}

// An empty name is refused, so `=debug` is skipped as unreadable instead of passing for a default
// level, which is stored with an empty target.
bool valid_target(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    if (lower == "trace") {
        return Level::Trace;
    }
    if (lower == "debug") {
        return Level::Debug;
    }
    if (lower == "info") {
        return Level::Info;
    }
    if (lower == "warn") {
        return Level::Warn;
    }
    if (lower == "error") {
        return Level::Error;
    }
    return std::nullopt;
}

Filter::Filter(Level level) {
    threshold_.fill(static_cast<std::uint8_t>(level));
}

// The collected targets are views into `directives`, which is enough because they are used only
// until this call returns; the filter keeps nothing but numbers.
Filter Filter::parse(std::string_view directives, std::vector<std::string>* skipped) {
    struct Directive {
        std::string_view target;  // empty: the default level
        std::uint8_t threshold;
    };
    std::vector<Directive> parsed;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto item = util::trim(directives.substr(0, comma));
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
        auto eq = item.find('=');
        // An item without `=` is a level for every target; otherwise the text after the first `=`
        // is the level.
        auto level_text = eq == std::string_view::npos ? item : util::trim(item.substr(eq + 1));
        auto skip = [&] {
            if (skipped != nullptr) {
                skipped->emplace_back(item);
            }
        };
        std::uint8_t threshold;
        if (auto level = parse_level(level_text)) {
            // Unlike level names, which match in any case, `off` is read only in all lower or all
            // upper case.
            threshold = static_cast<std::uint8_t>(*level);
        } else if (level_text == "off" || level_text == "OFF") {
            threshold = kOff;
        } else {
            skip();
            continue;
        }
        auto target =
            eq == std::string_view::npos ? std::string_view{} : util::trim(item.substr(0, eq));
        if (eq != std::string_view::npos && !valid_target(target)) {
            skip();
            continue;
        }
        parsed.push_back({target, threshold});
    }

    Filter filter(Level::Info);
    for (std::size_t i = 0; i < kTargetCount; ++i) {
        // Longest matching target wins; among equals, the later directive.
        std::optional<std::size_t> best_len;
        // For `velkor::redis_repo`, "info,velkor::redis_repo=debug" first sets Info with length 0,
        // then Debug with length 18. Order matters only between equal lengths: in
        // "velkor=off,info" the later default finds length 6 already recorded and changes nothing.
        for (const auto& d : parsed) {
            if (d.target.empty()) {
                if (!best_len || *best_len == 0) {
                    filter.threshold_[i] = d.threshold;
                    best_len = 0;
                }
            } else if (covers(d.target, target_name(static_cast<Target>(i))) &&
                       (!best_len || d.target.size() >= *best_len)) {
                filter.threshold_[i] = d.threshold;
                best_len = d.target.size();
            }
        }
    }
    return filter;
}

}  // namespace velkor::log
