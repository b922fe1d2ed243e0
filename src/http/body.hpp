#pragma once

// Reading a request body into a record, or the plain-text rejection that answers it instead.
// No sockets here: the fuzz targets drive these functions directly.

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_fields.hpp"
#include "models/json_text.hpp"

namespace velkor::http {

/// The answer to a body that cannot be read into the route's record.
struct BodyRejection {
    unsigned status;
    std::string message;
};

template <class T>
using BodyResult = boost::system::result<T, BodyRejection>;

/// True for application/json and application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

/// Syntax only: 400 with the decoder's detail for text that is not JSON.
BodyResult<models::ParsedJson> parse_json_body(std::string_view body);

BodyRejection missing_json_content_type();
BodyRejection invalid_json(std::string_view detail);
/// The body could not be taken from the connection (413 when it is too large, else 400).
BodyRejection unreadable_body(unsigned status, std::string_view detail);
BodyRejection undecodable_body(const models::DecodeError& e);

/// The full reader: the text becomes a document (syntax), the document the record.
template <models::Record T>
BodyResult<T> read_body_document(std::string_view body) {
    auto parsed = parse_json_body(body);
    if (!parsed) {
        return parsed.error();
    }
    auto record = models::decode_record<T>(parsed->value, parsed->repeated);
    if (!record) {
        return undecodable_body(record.error());
    }
    return std::move(*record);
}

/// The record of a body, or the rejection that answers it. (The content type is checked before
/// the body is read.) Most bodies are a flat object of plain strings and numbers; those are read
/// without a document, everything else and every refusal by the full reader.
template <models::Record T>
BodyResult<T> read_body(std::string_view body) {
    if (auto plain = models::read_plain_record<T>(body)) {
        return std::move(*plain);
    }
    return read_body_document<T>(body);
}

}  // namespace velkor::http
