/*
 * Builds the stored forms of an entity from its registration body.
 */
#include "models/entity.hpp"

namespace velkor::models {

json entity_info_document(const RegisterEntityBody& body) {
    json doc = json::object();
    // An absent endpoint or resource is written as null, so the document has the same seven
    // members for every entity.
    doc["endpoint"] = body.endpoint.value_or(json(nullptr));
    doc["entity_id"] = body.entity_id;
    doc["entity_type"] = body.entity_type;
    doc["id"] = body.entity_id;
    doc["kind"] = body.kind;
    doc["metadata"] = body.metadata;
    doc["resource"] = body.resource.value_or(json(nullptr));
    return doc;
}

std::string free_form_field(const std::optional<json>& value) {
    return value ? dump_compact(*value) : std::string();
}

}  // namespace velkor::models
