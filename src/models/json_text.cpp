#include "models/json_text.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace velkor::models {

namespace {

struct TooDeep {};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the
// detail a client can use.
std::string strip_exception_id(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
    }
    return std::string(what);
}

}  // namespace

boost::system::result<ParsedJson, SyntaxError> parse_json_text(std::string_view text) {
    ParsedJson out;
    // Repeated members are found while parsing: the finished document keeps only the last one.
    // Hash sets keep this linear: a body may carry a hundred thousand members.
    std::unordered_set<std::string> top_level_keys;
    std::unordered_set<std::string> repeated;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        // `depth` counts the containers already open around this event.
        bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!top_level_keys.insert(key).second && repeated.insert(key).second) {
                out.repeated.push_back(key);
            }
        }
        return true;
    };
    try {
        out.value = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception& e) {
        return SyntaxError{strip_exception_id(e.what())};
    } catch (const TooDeep&) {
        return SyntaxError{
            fmt::format("recursion limit exceeded (nesting deeper than {})", kMaxJsonDepth)};
    }
    return out;
}

}  // namespace velkor::models
