/*
 * Keeps region descriptors in Redis, one text value per key. The writer and the reader must build
 * the key from the same pieces in the same order, or a stored region is not found.
 */
#include "store/rdma.hpp"

#include "log/logger.hpp"
#include "store/repo_state.hpp"
#include "store/scoped_key.hpp"

namespace velkor::store {

namespace {
constexpr auto kTarget = log::Target::RedisRepo;
}

net::awaitable<Result<void>> register_mr(RedisRepo repo,
                                         std::optional<std::string> scope,
                                         models::RegisterMrBody body) {
    auto conn = co_await store::conn(repo, Use::Durable);
    if (!conn) {
        co_return conn.error();
    }
    auto key = scoped_key(scope, "mr", body.agent_name, body.mr_name);
    auto value = models::stored_mr_text(body);
    // A plain SET replaces what is there, so registering the same name again overwrites the
    // earlier descriptor.
    auto ok = co_await exec_as<std::string>(*conn, redis::Request("SET", key, value));
    if (!ok) {
        co_return ok.error();
    }
    log::info(
        kTarget, repo.span(), "Registered MR: {} for agent: {}", body.mr_name, body.agent_name);
    // Uses the connection that carried the SET. An error from here does not undo the write: the
    // descriptor is already stored on the master.
    co_return co_await confirm_replicated(repo, *conn);
}

net::awaitable<Result<std::optional<models::MrInfo>>> get_mr_info(RedisRepo repo,
                                                                  std::optional<std::string> scope,
                                                                  std::string dst,
                                                                  std::string mr_name) {
    auto conn = co_await store::conn(repo);
    if (!conn) {
        co_return conn.error();
    }
    auto key = scoped_key(scope, "mr", dst, mr_name);
    auto value = co_await exec_as<std::optional<std::string>>(*conn, redis::Request("GET", key));
    if (!value) {
        co_return value.error();
    }
    // The outer result carries failures; the inner optional is empty when GET found no key, which
    // is not an error.
    if (!*value) {
        co_return std::optional<models::MrInfo>();
    }
    // A value that is not a descriptor reads like a missing region.
    co_return models::read_stored_mr(**value);
}

}  // namespace velkor::store
