#include "models/rdma.hpp"

#include "log/logger.hpp"
#include "store/redis_repo.hpp"

namespace velkor::store {

namespace {
constexpr auto kTarget = log::Target::RedisRepo;
}

net::awaitable<Result<void>> RedisRepo::register_mr(std::optional<std::string> scope,
                                                    models::RegisterMrBody body) const {
    auto conn = co_await this->conn();
    if (!conn) {
        co_return conn.error();
    }
    auto key = scoped_key(scope, "mr", body.agent_name, body.mr_name);
    auto value = models::stored_mr_text(body);
    auto reply = co_await (*conn)->exec(redis::command("SET", key, value));
    if (!reply) {
        co_return redis_failure(reply.error());
    }
    auto ok = redis::as_string(std::move(*reply));
    if (!ok) {
        co_return redis_failure(ok.error());
    }
    log::info(kTarget, span(), "Registered MR: {} for agent: {}", body.mr_name, body.agent_name);
    co_return Result<void>();
}

net::awaitable<Result<std::optional<models::MrInfo>>> RedisRepo::get_mr_info(
    std::optional<std::string> scope, std::string dst, std::string mr_name) const {
    auto conn = co_await this->conn();
    if (!conn) {
        co_return conn.error();
    }
    auto key = scoped_key(scope, "mr", dst, mr_name);
    auto reply = co_await (*conn)->exec(redis::command("GET", key));
    if (!reply) {
        co_return redis_failure(reply.error());
    }
    auto value = redis::as_optional_string(std::move(*reply));
    if (!value) {
        co_return redis_failure(value.error());
    }
    if (!*value) {
        co_return std::optional<models::MrInfo>();
    }
    // A value that is not a descriptor reads like a missing region.
    co_return models::read_stored_mr(**value);
}

}  // namespace velkor::store
