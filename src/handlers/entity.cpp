/*
 * Answers the entity requests by passing each body to the store and wrapping the outcome in a
 * response model. The coroutines share one pattern: log, await the store call, return its error
 * unchanged, or build the success answer. The listing differs: it runs no query to completion here
 * but returns the surrounding JSON text together with a page source that the caller drains.
 */
#include "handlers/entity.hpp"

#include <fmt/format.h>

#include "log/debug_format.hpp"
#include "log/logger.hpp"
#include "store/entities.hpp"

namespace velkor::handlers {

namespace {
constexpr auto kTarget = log::Target::HandlersEntity;
}

net::awaitable<Result<models::RegisterEntityResponse>> register_entity(
    store::RedisRepo repo, models::RegisterEntityBody body) {
    log::info(kTarget,
              repo.span(),
              "Registering entity: type={}, id={}, kind={}",
              body.entity_type,
              body.entity_id,
              body.kind);
    // Built before the store call, because `body` is moved into it and its strings can't be relied
    // on afterwards.
    auto message =
        fmt::format("Entity {}:{} registered successfully", body.entity_type, body.entity_id);
    auto revision = co_await store::register_entity(repo, std::move(body));
    // Only success or failure matters here; the revision itself is not part of the answer.
    if (!revision) {
        co_return revision.error();
    }
    co_return models::RegisterEntityResponse{"ok", std::move(message)};
}

net::awaitable<Result<models::UnregisterEntityResponse>> unregister(
    store::RedisRepo repo, models::UnregisterEntityBody body) {
    log::info(kTarget,
              repo.span(),
              "Unregistering entity: type={}, id={}",
              body.entity_type,
              body.entity_id);
    // Also formatted ahead of the move of `body` in the next statement.
    auto message =
        fmt::format("Entity {}:{} unregistered successfully", body.entity_type, body.entity_id);
    auto revision = co_await store::unregister_entity(repo, std::move(body));
    if (!revision) {
        co_return revision.error();
    }
    co_return models::UnregisterEntityResponse{"ok", std::move(message)};
}

net::awaitable<Result<models::GetEntityInfoResponse>> get_entity_info(
    store::RedisRepo repo, models::GetEntityInfoBody body) {
    log::info(kTarget,
              repo.span(),
              "Querying entity info for: type={}, id={}",
              body.entity_type,
              body.entity_id);
    // The three members are moved out separately; nothing below reads `body` again.
    auto info = co_await store::get_entity_info(
        repo, std::move(body.entity_type), std::move(body.entity_id), std::move(body.scope));
    if (!info) {
        co_return info.error();
    }
    // Two layers are unwrapped: the result was checked above for a store error, and this inner
    // test tells a missing entity, which is still a successful answer, from a found one.
    if (!*info) {
        co_return models::GetEntityInfoResponse{"not_found", models::json(nullptr)};
    }
    co_return models::GetEntityInfoResponse{"ok", std::move(**info)};
}

Listing<store::EntityPages> list_entities_listing(store::RedisRepo repo,
                                                  models::ListEntitiesBody body) {
    log::debug(kTarget,
               repo.span(),
               "Listing entities: type={}, kind={}",
               log::debug_option(body.entity_type),
               log::debug_option(body.kind));
    // The answer of an empty listing, cut where its elements go: the same members in the same
    // order as the answer written whole.
    auto frame = models::to_json_text(models::ListEntitiesResponse{"ok", {}});
    // Index just past the `[` of the last empty array. For a frame ending in `[]}`, the opening
    // text ends in `[` and the closing text is `]}`, so elements written between them complete the
    // array.
    auto elements = frame.rfind("[]") + 1;
    return {frame.substr(0, elements),
            store::EntityPages(std::move(repo), body.entity_type, std::move(body.kind), body.scope),
            frame.substr(elements)};
}

}  // namespace velkor::handlers
