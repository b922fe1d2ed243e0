/*
 * Registers, removes, looks up and lists entities, each stored in Redis under a key made of scope,
 * type and id. Both writes run a Lua script that is given the entity key, a revision key and an
 * event channel, and that answers with a revision or a negative refusal code. They check that code
 * before they log or count anything, and confirm replication last. Reads parse the JSON text in
 * the hash field `info`; `EntityPages` does so for one page of matching keys at a time, and
 * `list_entities` joins the pages on the bulk side.
 */
#include "store/entities.hpp"

#include <fmt/format.h>

#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "models/json_text.hpp"
#include "store/listing_turns.hpp"
#include "store/on_bulk.hpp"
#include "store/repo_state.hpp"
#include "store/scoped_key.hpp"
#include "util/glob.hpp"

namespace velkor::store {

namespace {

using models::json;

constexpr auto kTarget = log::Target::RedisRepo;

// One key per scope and type, shared by all ids of that type: type "gpu" gives the last part
// "gpu_revision".
std::string revision_key(const std::optional<std::string>& scope, const std::string& type) {
    return scoped_key(scope, "halv_meta", type + "_revision");
}

// The channel is likewise per scope and type, so "gpu" gives "gpu_update".
std::string event_channel(const std::optional<std::string>& scope, const std::string& type) {
    return scoped_key(scope, "halv_events", type + "_update");
}

// The type and the scope come from the request: escaped, they match only themselves, and only
// the "*" written here is a wildcard.
std::string listing_pattern(const std::optional<std::string>& type,
                            const std::optional<std::string>& scope) {
    auto escaped_scope = escape_scope(scope);
    // An empty type counts as none. The pattern then becomes "*:*", which also matches keys of
    // other families, such as agents; `EntityPages::next` drops those that yield no document.
    if (type && !type->empty()) {
        return scoped_key(escaped_scope, util::escape_glob(*type), "*");
    }
    return scoped_key(escaped_scope, "*:*");
}

// Stored text that is not JSON (or not UTF-8) counts as no document. So does a document nested
// deeper than a request body may be: writing it into the answer would recurse that deep.
std::optional<json> parse_document(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    auto doc = models::parse_json_text(*text);
    if (!doc) {
        return std::nullopt;
    }
    return std::move(doc->value);
}

bool has_kind(const json& doc, const std::string& kind) {
    if (!doc.is_object()) {
        return false;
    }
    auto it = doc.find("kind");
    // The string check has to come before `get_ref`, which throws when the value has another type.
    return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

// The entity scripts answer -1 or -2 when their entity key or revision key holds a value of
// another kind; nothing was written then.
std::optional<AppError> wrong_kind(std::int64_t reply,
                                   const std::string& entity_key,
                                   const std::string& revision_key) {
    if (reply >= 0) {
        return std::nullopt;
    }
    // Only -1 points at the entity key; the other negative replies are put down to the revision
    // key.
    const auto& key = reply == -1 ? entity_key : revision_key;
    return AppError::conflict(
        fmt::format("Key '{}' holds a value of another kind; nothing was changed", key));
}

}  // namespace

namespace {

// What a registration keeps while it waits for Redis: the script call, which holds the only copy
// of the body's data, and the few names it logs. The record and the texts the call was built
// from are gone before the wait, so a waiting registration holds its data once.
struct EntityWrite {
    redis::Request call;
    // Both keys are kept after the call is built because `wrong_kind` names one of them in its
    // refusal.
    std::string key;
    std::string revision_counter;
    std::string entity_type;
    std::string entity_id;
    std::string kind;
};

// Takes the body by value so that its data ends with this function, apart from what the call and
// the moved names carry on.
EntityWrite entity_write(const LuaScripts& scripts, models::RegisterEntityBody body) {
    EntityWrite write;
    write.key = scoped_key(body.scope, body.entity_type, body.entity_id);
    write.revision_counter = revision_key(body.scope, body.entity_type);
    // The 3 tells EVAL that the next three arguments are KEYS: entity, revision counter and
    // channel. The rest arrive as ARGV in exactly this order, which the script relies on, so a
    // change here needs the same change there.
    write.call = redis::eval(scripts.register_entity,
                             3,
                             write.key,
                             write.revision_counter,
                             event_channel(body.scope, body.entity_type),
                             body.entity_type,
                             body.entity_id,
                             body.kind,
                             models::free_form_field(body.endpoint),
                             models::dump_compact(body.metadata),
                             models::free_form_field(body.resource),
                             models::dump_compact(models::entity_info_document(body)),
                             kRegistrationTtlSeconds);
    // The names may be moved out only now, since the key, the channel and the info document above
    // were all built from them.
    write.entity_type = std::move(body.entity_type);
    write.entity_id = std::move(body.entity_id);
    write.kind = std::move(body.kind);
    return write;
}

}  // namespace

net::awaitable<Result<std::int64_t>> register_entity(RedisRepo repo,
                                                     models::RegisterEntityBody body) {
    // Built before the first wait, so that the body is already gone while the coroutine waits for
    // a connection.
    auto write = entity_write(repo.scripts(), std::move(body));
    auto conn = co_await store::conn(repo, Use::Durable);
    if (!conn) {
        co_return conn.error();
    }
    // The call is moved out and cannot be sent a second time from `write`; the key and names
    // beside it stay usable for the messages below.
    auto revision = co_await exec_as<std::int64_t>(*conn, std::move(write.call));
    if (!revision) {
        co_return revision.error();
    }
    // A reply that arrived without error can still be a refusal. Without this check a -1 would be
    // logged, counted and returned as a revision.
    if (auto refused = wrong_kind(*revision, write.key, write.revision_counter)) {
        co_return std::move(*refused);
    }
    log::info(kTarget,
              repo.span(),
              "Registered entity: {}:{} kind={} (revision: {}, TTL: {}s)",
              write.entity_type,
              write.entity_id,
              write.kind,
              *revision,
              kRegistrationTtlSeconds);
    if (auto* m = repo.metrics()) {
        m->revision_issued();
    }
    // When this fails the caller gets an error although the script has already run and its
    // revision has been counted.
    if (auto replicated = co_await confirm_replicated(repo, *conn); !replicated) {
        co_return replicated.error();
    }
    co_return *revision;
}

net::awaitable<Result<std::int64_t>> unregister_entity(RedisRepo repo,
                                                       models::UnregisterEntityBody body) {
    auto conn = co_await store::conn(repo, Use::Durable);
    if (!conn) {
        co_return conn.error();
    }
    // These references stay valid across the waits because the coroutine holds `body` by value in
    // its own frame.
    const auto& entity_type = body.entity_type;
    const auto& entity_id = body.entity_id;
    auto key = scoped_key(body.scope, entity_type, entity_id);
    auto revision_counter = revision_key(body.scope, entity_type);
    auto channel = event_channel(body.scope, entity_type);
    auto revision = co_await exec_as<std::int64_t>(*conn,
                                                   redis::eval(repo.scripts().unregister_entity,
                                                               3,
                                                               key,
                                                               revision_counter,
                                                               channel,
                                                               entity_type,
                                                               entity_id));
    if (!revision) {
        co_return revision.error();
    }
    if (auto refused = wrong_kind(*revision, key, revision_counter)) {
        co_return std::move(*refused);
    }
    // Zero means that there was nothing to remove. No revision is counted then, and the caller
    // receives 0 as a successful result, so repeating an unregistration does no harm.
    if (*revision != 0) {
        if (auto* m = repo.metrics()) {
            m->revision_issued();
        }
        log::info(kTarget,
                  repo.span(),
                  "Unregistered entity: {}:{} (revision: {})",
                  entity_type,
                  entity_id,
                  *revision);
    } else {
        log::warn(kTarget,
                  repo.span(),
                  "Unregister entity: {}:{} not found (already removed or never registered), "
                  "treating as success",
                  entity_type,
                  entity_id);
    }
    // Runs in the not-found case as well, so even a result of 0 can turn into a replication error.
    if (auto replicated = co_await confirm_replicated(repo, *conn); !replicated) {
        co_return replicated.error();
    }
    co_return *revision;
}

net::awaitable<Result<std::optional<json>>> get_entity_info(RedisRepo repo,
                                                            std::string entity_type,
                                                            std::string entity_id,
                                                            std::optional<std::string> scope) {
    auto conn = co_await store::conn(repo);
    if (!conn) {
        co_return conn.error();
    }
    auto key = scoped_key(scope, entity_type, entity_id);
    // HGET answers nil both for a missing key and for a hash without `info`, so the two look the
    // same here. Together with text that does not parse they give an empty optional, while a
    // failed call gives an error.
    auto text =
        co_await exec_as<std::optional<std::string>>(*conn, redis::Request("HGET", key, "info"));
    if (!text) {
        co_return text.error();
    }
    co_return parse_document(*text);
}

// Members are initialised in the order in which the class declares them, so `repo_` must stay
// declared ahead of `walk_`, whose initialiser moves `repo` away. The kind is not part of the key
// and therefore cannot narrow the pattern; it is kept for filtering the fetched documents.
EntityPages::EntityPages(RedisRepo repo,
                         const std::optional<std::string>& entity_type,
                         std::optional<std::string> kind,
                         const std::optional<std::string>& scope)
    : repo_(repo),
      kind_(std::move(kind)),
      walk_(std::move(repo), listing_pattern(entity_type, scope)) {}

// A page can come back empty, or shorter than its number of keys, before the walk has ended: ten
// keys with two matching documents give two entries. Callers must therefore loop on `done()`, not
// on the size of a page.
net::awaitable<Result<std::vector<json>>> EntityPages::next() {
    auto page = co_await next_listing_page(repo_, walk_, "HGET", "info");
    if (!page) {
        co_return page.error();
    }
    std::vector<json> entities;
    for (auto& field : page->replies) {
        // An error reply (a key of another family that is not a hash) or no `info`: not ours.
        auto text = redis::as_optional_string(std::move(field));
        if (!text) {
            continue;
        }
        auto doc = parse_document(*text);
        // Without a kind, whatever parses is accepted, even JSON that is not an object. Unlike an
        // empty type, an empty kind is still a filter: it matches only documents whose "kind" is
        // "".
        if (!doc || (kind_ && !has_kind(*doc, *kind_))) {
            continue;
        }
        entities.push_back(std::move(*doc));
    }
    co_return entities;
}

namespace {

net::awaitable<Result<std::vector<json>>> list_entities_here(RedisRepo repo,
                                                             std::optional<std::string> entity_type,
                                                             std::optional<std::string> kind,
                                                             std::optional<std::string> scope) {
    // `entity_type` and `scope` are passed by reference and only read while the constructor builds
    // the pattern.
    EntityPages pages(std::move(repo), entity_type, std::move(kind), scope);
    std::vector<json> entities;
    while (!pages.done()) {
        auto page = co_await pages.next();
        if (!page) {
            // One failed page fails the whole listing, and the entities gathered so far are
            // dropped, so a caller does not mistake a partial list for a full one.
            co_return page.error();
        }
        entities.insert(entities.end(),
                        std::make_move_iterator(page->begin()),
                        std::make_move_iterator(page->end()));
    }
    co_return entities;
}

}  // namespace

net::awaitable<Result<std::vector<json>>> list_entities(RedisRepo repo,
                                                        std::optional<std::string> entity_type,
                                                        std::optional<std::string> kind,
                                                        std::optional<std::string> scope) {
    // This is a plain function that returns the awaitable of `on_bulk`. The arguments are moved
    // along, and `list_entities_here` takes them by value, so its frame owns them while it waits.
    return on_bulk<Result<std::vector<json>>>(std::move(repo),
                                              &list_entities_here,
                                              std::move(entity_type),
                                              std::move(kind),
                                              std::move(scope));
}

}  // namespace velkor::store
