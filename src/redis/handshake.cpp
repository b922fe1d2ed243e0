/*
 * Builds the first commands of a connection and judges their replies; AUTH leads because a server
 * that demands a password refuses the others before it.
 */
#include "redis/handshake.hpp"

namespace velkor::redis {

Request handshake_request(const RedisUrl& url, bool ask_role) {
    Request request;
    // A user name without a password sends no AUTH.
    if (url.password) {
        if (url.username) {
            request.push("AUTH", *url.username, *url.password);
        } else {
            request.push("AUTH", *url.password);
        }
    }
    if (url.db != 0) {
        request.push("SELECT", url.db);
    }
    if (ask_role) {
        request.push("ROLE");
    }
    return request;
}

// The first error wins; no replies count as success.
RedisResult<void> check_handshake(const std::vector<RespValue>& replies) {
    for (const auto& reply : replies) {
        if (const auto* err = std::get_if<ErrorReply>(&reply.value)) {
            return RedisError{RedisError::Kind::Reply, err->text};
        }
    }
    return {};
}

}  // namespace velkor::redis
