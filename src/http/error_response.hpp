#pragma once

#include "error/app_error.hpp"
#include "http/body.hpp"
#include "http/message.hpp"
#include "log/span.hpp"

namespace velkor::http {

/// The HTTP status of each `AppError` kind.
unsigned status_of(AppError::Kind kind);

/// Logs the error (ERROR, target velkor::error, display form) and answers with its status and
/// the body {"message":...,"status":"error"}.
Response error_response(const AppError& error, const log::Span* span);

/// The plain-text answer to a body that cannot be read into the route's record.
Response rejection_response(const BodyRejection& rejection);

/// "200 OK", "404 Not Found": the status line's code and reason.
std::string status_text(unsigned status);

}  // namespace velkor::http
