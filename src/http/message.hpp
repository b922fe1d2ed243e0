#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/redis_repo.hpp"

namespace velkor::http {

enum class Method { Get, Post, Other };

/// What a route adapter needs of a request; the HTTP library's types stay in the session.
struct Request {
    Method method = Method::Other;
    std::string target;  // as sent, query included
    std::string content_type;
    std::string body;
    std::optional<std::string> path_param;  // the raw (still percent-encoded) captured segment
    /// Set when the body could not be read from the connection: its status and detail.
    std::optional<unsigned> body_error_status;
    std::string body_error_detail;
    /// Whether the client has hung up while its request is served.
    store::HangUp hang_up;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

class AnswerStream;

struct Response {
    unsigned status = 200;
    std::string_view content_type;  // empty: no Content-Type header
    std::string body;
    std::string_view allow;      // the Allow header of a 405
    std::string_view challenge;  // the WWW-Authenticate header of a 401
    /// When set, `body` is only the answer's first part: the rest comes from the stream and the
    /// answer is written as it arrives (see http/answer_stream.hpp).
    std::shared_ptr<AnswerStream> stream;
};

inline Response text_response(unsigned status, std::string body) {
    return {status, kTextPlain, std::move(body), {}, {}, nullptr};
}

inline Response json_response(unsigned status, std::string body) {
    return {status, kApplicationJson, std::move(body), {}, {}, nullptr};
}

}  // namespace velkor::http
