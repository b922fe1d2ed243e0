/*
 * Turns failures into answers. An application error gets its status from its kind, is logged in
 * its display form and reaches the client as JSON holding its response message, so the two texts
 * may differ. A rejected body keeps the status it already carries and is not logged here.
 */
#include "http/error_response.hpp"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "log/logger.hpp"

namespace velkor::http {

unsigned status_of(AppError::Kind kind) {
    switch (kind) {
        case AppError::Kind::Redis:
            return 500;
        case AppError::Kind::NotFound:
            return 404;
        case AppError::Kind::Conflict:
            return 409;
        case AppError::Kind::Serialization:
            return 400;
        case AppError::Kind::Internal:
            return 500;
        case AppError::Kind::NotReplicated:
            return 503;
    }
    // Reached only by a value outside the listed kinds; with no default label, the compiler can
    // warn when a new kind lacks a case.
    return 500;
}

Response error_response(const AppError& error, const log::Span* span) {
    unsigned status = status_of(error.kind());
    log::error(log::Target::Error, span, "{}", error.display());
    nlohmann::ordered_json body;
    body["message"] = error.response_message();
    body["status"] = "error";
    // Invalid UTF-8 in the message is replaced; the default handler would throw here, in the
    // middle of answering an error.
    return json_response(status,
                         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response rejection_response(const BodyRejection& rejection) {
    return text_response(rejection.status, rejection.message);
}

std::string status_text(unsigned status) {
    namespace bhttp = boost::beast::http;
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
    // Every request's log line has this: appended, not formatted.
    auto text = std::to_string(status);
    text.push_back(' ');
    text.append(reason.data(), reason.size());
    return text;
}

}  // namespace velkor::http
