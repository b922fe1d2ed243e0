#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "store/redis_repo.hpp"

namespace velkor::http {

namespace net = boost::asio;

/// Serves one request of a route: the request's own copy of the repository and the request.
using RouteHandler = net::awaitable<Response> (*)(store::RedisRepo repo, Request request);

struct Route {
    Method method;
    std::string_view pattern;  // a segment ":name" captures one non-empty path segment
    RouteHandler handler;
};

/// The route table, in order.
std::span<const Route> routes();

/// The route's place in the table; `routes().size()` for none (a path the table does not know).
std::size_t route_index(const Route* route);

struct RouteMatch {
    enum class Kind { Found, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;           // Found; MethodNotAllowed: the route of the path
    std::string_view allow;                 // MethodNotAllowed: the method the path takes
    std::optional<std::string> path_param;  // Found, for a pattern with a parameter
};

/// Matches the path (the target without its query) exactly: no trailing-slash variant.
RouteMatch match_route(Method method, std::string_view path);

/// Percent-decodes one path segment; nothing when the result is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view raw);

std::string_view method_name(Method m);

}  // namespace velkor::http
