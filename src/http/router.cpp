/*
 * Maps a method and path to a handler through one constant table, searched from the top for each
 * request. match_route tries each pattern with matches and reports a hit, a known path with the
 * wrong method, or nothing. Results point into the table, which lives as long as the program, so
 * route_index can turn such a pointer into a position. Captured segments are left percent-encoded;
 * decode_path_segment is the separate step that decodes them.
 */
#include "http/router.hpp"

#include <fmt/format.h>

#include <array>

#include "handlers/entity.hpp"
#include "handlers/peer.hpp"
#include "handlers/rdma.hpp"
#include "handlers/util.hpp"
#include "http/banner.hpp"
#include "http/json_route.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velkor::http {

namespace {

// One group per handler file, named above it, so that a route's code is found from here. Paths do
// not overlap, so the order only decides the order of listings (metrics, the route table tool).
// Listings are served whole on the bulk thread (see `Runs`).
const std::array kRoutes = {
    // http/banner.cpp
    Route{Method::Get, "/", &banner},
    // handlers/util.cpp
    Route{Method::Post, "/heartbeat", &json_route<&handlers::heartbeat>},
    Route{Method::Post, "/get_redis_address", &json_route<&handlers::get_redis_address>},
    // handlers/peer.cpp
    Route{Method::Post, "/start_peer_agent", &json_route<&handlers::start_peer_agent>},
    Route{Method::Post, "/query", &json_route<&handlers::query, Runs::OnBulkThread>},
    Route{Method::Post, "/cleanup", &json_route<&handlers::cleanup>},
    // handlers/rdma.cpp
    Route{Method::Post,
          "/v1/desired_topology/:agent_id",
          &json_route<&handlers::set_desired_topology>},
    Route{Method::Post, "/register_mr", &json_route<&handlers::register_mr>},
    Route{Method::Post, "/get_mr_info", &json_route<&handlers::get_mr_info>},
    // handlers/entity.cpp
    Route{Method::Post, "/register", &json_route<&handlers::register_entity>},
    Route{Method::Post, "/unregister", &json_route<&handlers::unregister>},
    Route{Method::Post, "/get_entity_info", &json_route<&handlers::get_entity_info>},
    Route{
        Method::Post, "/list_entities", &json_route<&handlers::list_entities, Runs::OnBulkThread>},
};

// Matches one pattern; captures the segment of a ":name" part.
bool matches(std::string_view pattern, std::string_view path, std::optional<std::string>& param) {
    // Each turn consumes one "/segment" from both sides, and the match holds only if both run out
    // together. "/query/" fails against "/query": after the first turn the pattern is empty while
    // "/" is left. The root "/" matches as a single empty segment.
    while (!pattern.empty() || !path.empty()) {
        if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') {
            return false;
        }
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        auto pat_seg = pattern.substr(0, pattern.find('/'));
        auto path_seg = path.substr(0, path.find('/'));
        if (pat_seg.starts_with(':')) {
            if (path_seg.empty()) {
                return false;
            }
            // May be set even if a later segment then fails, so the value counts only when the
            // function returns true.
            param = std::string(path_seg);
        } else if (pat_seg != path_seg) {
            return false;
        }
        pattern.remove_prefix(pat_seg.size());
        path.remove_prefix(path_seg.size());
    }
    return true;
}

}  // namespace

std::span<const Route> routes() {
    return kRoutes;
}

// The pointer must come from this table, as those in RouteMatch do, since the index is plain
// pointer arithmetic. Null gives one past the last index, so an array indexed by this needs one
// slot more than there are routes.
std::size_t route_index(const Route* route) {
    if (route == nullptr) {
        return kRoutes.size();
    }
    return static_cast<std::size_t>(route - kRoutes.data());
}

// The views refer to string literals, so they stay valid for good and RouteMatch can keep one in
// allow.
std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Other:
            return "OTHER";
    }
    return "OTHER";
}

RouteMatch match_route(Method method, std::string_view path) {
    RouteMatch result;
    for (const auto& route : kRoutes) {
        // Fresh for each route, so a capture from a failed pattern cannot leak into the result.
        std::optional<std::string> param;
        if (!matches(route.pattern, path, param)) {
            continue;
        }
        if (route.method == method) {
            result.kind = RouteMatch::Kind::Found;
            result.route = &route;
            result.path_param = std::move(param);
            return result;
        }
        // The search goes on after a wrong method, because a later entry could have the same path
        // with the right one.
        result.kind = RouteMatch::Kind::MethodNotAllowed;
        result.route = &route;
        result.allow = method_name(route.method);
    }
    return result;
}

// Runs after the path has been split, so an encoded slash stays inside its segment: "a%2Fb" is
// matched as one segment and becomes "a/b" here.
std::optional<std::string> decode_path_segment(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        int hi = -1;
        int lo = -1;
        // Both digits must lie inside the input, so "%4" at the end is copied unchanged. For "%2F"
        // the values are 2 and 15, giving 2 * 16 + 15 = 47, a slash.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            hi = util::hex_digit_value(raw[i + 1]);
            lo = util::hex_digit_value(raw[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(raw[i]);  // a stray '%' stays as it is
        }
    }
    // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid
    // only as a pair.
    if (!util::is_valid_utf8(out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace velkor::http
