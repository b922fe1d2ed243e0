#pragma once

#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"
#include "handlers/listing.hpp"
#include "models/entity.hpp"
#include "store/entities.hpp"
#include "store/redis_repo.hpp"

namespace velkor::handlers {

namespace net = boost::asio;

/// POST /register: creates or replaces an entity and announces it. (`register` itself is a
/// keyword, hence the longer name.)
net::awaitable<Result<models::RegisterEntityResponse>> register_entity(
    store::RedisRepo repo, models::RegisterEntityBody body);

/// POST /unregister: removes an entity; an unknown one is a success too.
net::awaitable<Result<models::UnregisterEntityResponse>> unregister(
    store::RedisRepo repo, models::UnregisterEntityBody body);

/// POST /get_entity_info: one entity's info document, or "not_found".
net::awaitable<Result<models::GetEntityInfoResponse>> get_entity_info(
    store::RedisRepo repo, models::GetEntityInfoBody body);

/// POST /list_entities: the info documents of the registered entities, optionally of one type
/// and one kind, written a page of documents at a time.
Listing<store::EntityPages> list_entities_listing(store::RedisRepo repo,
                                                  models::ListEntitiesBody body);

}  // namespace velkor::handlers
