#include "http/body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velkor::http {

namespace {

using models::json;

struct TooDeep {};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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

bool is_json_content_type(std::string_view content_type) {
    std::string_view mime = trim(content_type.substr(0, content_type.find(';')));
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    std::string_view type = mime.substr(0, slash);
    std::string_view subtype = mime.substr(slash + 1);
    if (!iequals(type, "application")) {
        return false;
    }
    if (iequals(subtype, "json")) {
        return true;
    }
    return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

BodyResult<ParsedBody> parse_json_body(std::string_view body) {
    ParsedBody out;
    // Repeated members are found while parsing: the finished document keeps only the last one.
    std::vector<std::string> top_level_keys;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        // `depth` counts the containers already open around this event.
        bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::find(top_level_keys.begin(), top_level_keys.end(), key) !=
                top_level_keys.end()) {
                if (std::find(out.repeated.begin(), out.repeated.end(), key) ==
                    out.repeated.end()) {
                    out.repeated.push_back(key);
                }
            } else {
                top_level_keys.push_back(key);
            }
        }
        return true;
    };
    try {
        out.value = json::parse(body.begin(), body.end(), callback);
    } catch (const json::exception& e) {
        return invalid_json(strip_exception_id(e.what()));
    } catch (const TooDeep&) {
        return invalid_json(
            fmt::format("recursion limit exceeded (nesting deeper than {})", kMaxJsonDepth));
    }
    return out;
}

BodyRejection missing_json_content_type() {
    return {415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection invalid_json(std::string_view detail) {
    return {400, fmt::format("Failed to parse the request body as JSON: {}", detail)};
}

BodyRejection unreadable_body(unsigned status, std::string_view detail) {
    return {status, fmt::format("Failed to buffer the request body: {}", detail)};
}

BodyRejection undecodable_body(const models::DecodeError& e) {
    return {
        422,
        fmt::format("Failed to deserialize the JSON body into the target type: {}", e.detail())};
}

}  // namespace velkor::http
