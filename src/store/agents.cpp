#include "store/agents.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "log/logger.hpp"
#include "metrics/metrics.hpp"
#include "models/json_text.hpp"
#include "models/peer.hpp"
#include "store/listing_turns.hpp"
#include "store/on_bulk.hpp"
#include "store/repo_state.hpp"
#include "store/scoped_key.hpp"

namespace velkor::store {

namespace {

constexpr auto kTarget = log::Target::RedisRepo;

// Generated names tried for one registration before it is refused. A name is taken only by an
// alias registered ahead of the counter (or a key planted by hand), so a handful is plenty.
constexpr int kNameAttempts = 64;

// Stored values are read like request bodies: one nested deeper than a body may be is not
// taken back, because writing it out again would recurse as deep.
std::optional<models::json> parse_stored_json(std::string_view text) {
    auto parsed = models::parse_json_text(text);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(parsed->value);
}

std::uint32_t stored_port(std::string_view text) {
    std::uint32_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return kDefaultListedPort;
    }
    return port;
}

std::vector<std::string> stored_memory_keys(std::string_view text) {
    auto parsed = parse_stored_json(text);
    if (!parsed) {
        return {};
    }
    auto keys = models::detail::decode<std::vector<std::string>>(*parsed);
    if (!keys) {
        return {};
    }
    return std::move(*keys);
}

// The script's arguments: the expiry, the refusal flag, then the field/value pairs.
// The resource, when there is one, is not among them: its text can be large, and it goes out
// twice per attempt, so it is sent from one shared copy (see `registration_call`).
std::vector<std::string> script_arguments(const AgentFields& fields, bool reject_existing) {
    std::vector<std::string> args;
    args.push_back(std::to_string(kRegistrationTtlSeconds));
    args.push_back(reject_existing ? "1" : "0");
    auto pairs = registration_fields(fields);
    args.insert(
        args.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    return args;
}

redis::Request registration_call(std::string_view script,
                                 const std::string& key,
                                 const std::vector<std::string>& args,
                                 const redis::SharedText& resource) {
    if (!resource) {
        return redis::eval(script, 1, key, args);
    }
    return redis::eval(script, 1, key, args, "resource", resource, "topology", resource);
}

}  // namespace

std::string generated_agent_name(std::string_view prefix, std::int64_t counter) {
    return fmt::format("{}-{:x}", prefix, counter);
}

std::vector<std::string> registration_fields(const AgentFields& f) {
    std::vector<std::string> args;
    args.reserve(16);
    auto pair = [&args](std::string_view field, std::string value) {
        args.emplace_back(field);
        args.push_back(std::move(value));
    };
    pair("addr", f.address);
    pair("updated_at", std::to_string(f.updated_at));
    pair("memory_keys", "[]");
    if (f.device) {
        pair("device", *f.device);
    }
    if (f.ib_port) {
        pair("ib_port", std::to_string(*f.ib_port));
    }
    if (f.link_type) {
        pair("link_type", *f.link_type);
    }
    if (f.resource_json) {
        pair("resource", *f.resource_json);
        pair("topology", *f.resource_json);
    }
    return args;
}

Result<std::string> resource_text(const models::json& resource) {
    try {
        return models::dump_compact(resource);
    } catch (const models::json::exception& e) {
        return AppError::serialization(e.what());
    }
}

std::optional<models::PeerAgent> peer_agent_from_hash(
    std::string_view key,
    std::string_view prefix,
    const std::vector<std::pair<std::string, std::string>>& fields) {
    models::PeerAgent agent;
    agent.name = key.starts_with(prefix) ? key.substr(prefix.size()) : key;
    bool has_address = false;
    for (const auto& [field, value] : fields) {
        if (field == "addr") {
            agent.address = value;
            has_address = true;
        } else if (field == "device") {
            agent.device = value;
        } else if (field == "ib_port") {
            agent.ib_port = stored_port(value);
        } else if (field == "link_type") {
            agent.link_type = value;
        } else if (field == "resource") {
            agent.resource = parse_stored_json(value);
        } else if (field == "memory_keys") {
            agent.memory_keys = stored_memory_keys(value);
        }
    }
    if (!has_address) {
        return std::nullopt;
    }
    return agent;
}

namespace {

// What every attempt of one registration sends, made once before the first.
struct Registration {
    std::vector<std::string> args;
    redis::SharedText resource;
};

Result<Registration> prepare_registration(models::StartPeerAgentBody& body) {
    AgentFields fields;
    fields.address = std::move(body.address);
    fields.updated_at = unix_seconds_now();
    fields.device = std::move(body.device);
    fields.ib_port = body.ib_port;
    fields.link_type = std::move(body.link_type);
    Registration out;
    // Every registration refuses a key that exists: an alias is then taken, and a generated name
    // that meets a key (an agent registered under that very alias, or anything else stored
    // there) moves on to the next counter value instead of writing into what is not its own.
    out.args = script_arguments(fields, true);
    // A waiting registration holds its resource once: the parsed body's copy goes as soon as
    // the text to store exists.
    if (body.resource) {
        auto text = resource_text(*body.resource);
        if (!text) {
            return text.error();
        }
        out.resource = std::make_shared<const std::string>(std::move(*text));
        body.resource.reset();
    }
    return out;
}

}  // namespace

net::awaitable<Result<std::string>> register_agent(RedisRepo repo,
                                                   models::StartPeerAgentBody body) {
    auto conn = co_await store::conn(repo, Use::Durable);
    if (!conn) {
        co_return conn.error();
    }
    const auto& scope = body.scope;
    auto prepared = prepare_registration(body);
    if (!prepared) {
        co_return prepared.error();
    }
    const auto& [args, resource] = *prepared;

    std::string name;
    for (int attempt = 0;; ++attempt) {
        if (body.alias) {
            name = *body.alias;
        } else {
            auto counter = co_await exec_as<std::int64_t>(
                *conn, redis::Request("INCR", scoped_key(scope, "agent_name_counter")));
            if (!counter) {
                co_return counter.error();
            }
            name = generated_agent_name(body.name_prefix, *counter);
        }
        auto key = scoped_key(scope, "agent", name);
        auto written = co_await exec_as<std::int64_t>(
            *conn, registration_call(repo.scripts().register_agent, key, args, resource));
        if (!written) {
            co_return written.error();
        }
        if (*written == 1) {
            break;
        }
        if (body.alias) {
            co_return AppError::conflict(
                fmt::format("Peer agent alias '{}' already exists in this scope", name));
        }
        if (attempt + 1 == kNameAttempts) {
            co_return AppError::conflict(fmt::format(
                "No free agent name: the last {} generated names are taken in this scope",
                kNameAttempts));
        }
        log::debug(kTarget, repo.span(), "Agent name {} is taken, trying the next one", name);
    }
    log::info(kTarget,
              repo.span(),
              "Registered peer agent: {} (TTL: {}s)",
              name,
              kRegistrationTtlSeconds);
    if (auto* m = repo.metrics()) {
        m->agent_registered();
    }
    if (auto replicated = co_await confirm_replicated(repo, *conn); !replicated) {
        co_return replicated.error();
    }
    co_return name;
}

AgentPages::AgentPages(RedisRepo repo, std::optional<std::string> scope)
    : repo_(repo),
      prefix_(scoped_key(scope, "agent:")),
      walk_(std::move(repo), scoped_key(escape_scope(scope), "agent:*")) {}

net::awaitable<Result<std::vector<models::PeerAgent>>> AgentPages::next() {
    auto page = co_await next_listing_page(repo_, walk_, "HGETALL");
    if (!page) {
        co_return page.error();
    }
    std::vector<models::PeerAgent> agents;
    agents.reserve(page->keys.size());
    for (std::size_t i = 0; i < page->keys.size(); ++i) {
        const auto& key = page->keys[i];
        auto fields = redis::as_string_map(std::move(page->replies[i]));
        if (!fields) {
            // Something else stored under the agent prefix (a scope named "agent" makes such
            // keys): not an agent, and no reason to fail the listing for everybody.
            log::debug(kTarget, repo_.span(), "Query: skipping {}, not an agent hash", key);
            continue;
        }
        auto agent = peer_agent_from_hash(key, prefix_, *fields);
        if (agent) {
            agents.push_back(std::move(*agent));
        }
    }
    co_return agents;
}

namespace {

net::awaitable<Result<std::vector<models::PeerAgent>>> list_agents_here(
    RedisRepo repo, std::optional<std::string> scope) {
    AgentPages pages(std::move(repo), std::move(scope));
    std::vector<models::PeerAgent> agents;
    while (!pages.done()) {
        auto page = co_await pages.next();
        if (!page) {
            co_return page.error();
        }
        agents.insert(agents.end(),
                      std::make_move_iterator(page->begin()),
                      std::make_move_iterator(page->end()));
    }
    co_return agents;
}

}  // namespace

net::awaitable<Result<std::vector<models::PeerAgent>>> list_agents(
    RedisRepo repo, std::optional<std::string> scope) {
    return on_bulk<Result<std::vector<models::PeerAgent>>>(
        std::move(repo), &list_agents_here, std::move(scope));
}

}  // namespace velkor::store
