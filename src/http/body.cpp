/*
 * Recognises JSON content types and builds the plain-text rejections for bodies that cannot be
 * read. The status tells which stage failed: 415 for the content type, 400 for syntax, 422 for
 * valid JSON that does not fit the record, and the caller's own choice when the body could not be
 * buffered.
 */
#include "http/body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/text.hpp"

namespace velkor::http {

bool is_json_content_type(std::string_view content_type) {
    std::string_view mime = util::trim(content_type.substr(0, content_type.find(';')));
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    std::string_view type = mime.substr(0, slash);
    std::string_view subtype = mime.substr(slash + 1);
    if (!util::iequals(type, "application")) {
        return false;
    }
    if (util::iequals(subtype, "json")) {
        return true;
    }
    // Five is the length of "+json": "application/ld+json; charset=utf-8" leaves the subtype
    // "ld+json" and passes, while a bare "+json" fails for having nothing before the suffix.
    return subtype.size() > 5 && util::iequals(subtype.substr(subtype.size() - 5), "+json");
}

BodyResult<models::ParsedJson> parse_json_body(std::string_view body) {
    auto parsed = models::parse_json_text(body);
    if (!parsed) {
        return invalid_json(parsed.error().detail);
    }
    return std::move(*parsed);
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
