#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "models/entity.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

/// Writes the entity hash (60-second life), bumps the type's revision and publishes an ADD event,
/// all in one script; the new revision.
net::awaitable<Result<std::int64_t>> register_entity(RedisRepo repo,
                                                     models::RegisterEntityBody body);

/// Deletes the entity hash, bumps the revision and publishes a REMOVE event; the new revision, or
/// 0 (nothing changed, nothing published) when there was no such entity.
net::awaitable<Result<std::int64_t>> unregister_entity(RedisRepo repo,
                                                       models::UnregisterEntityBody body);

/// The stored info document; none when the entity or its `info` is missing or not JSON.
net::awaitable<Result<std::optional<models::json>>> get_entity_info(
    RedisRepo repo,
    std::string entity_type,
    std::string entity_id,
    std::optional<std::string> scope);

/// The info documents of the entities of one type (or of every type), in the order KEYS gives
/// the keys, narrowed to one kind when `kind` is present. Runs on the bulk thread; dropped
/// before its KEYS when the client has hung up meanwhile.
net::awaitable<Result<std::vector<models::json>>> list_entities(
    RedisRepo repo,
    std::optional<std::string> entity_type,
    std::optional<std::string> kind,
    std::optional<std::string> scope);

}  // namespace velkor::store
