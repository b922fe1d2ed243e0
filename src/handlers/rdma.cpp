/*
 * Passes memory region and topology requests to the store and reports the outcome. Each handler
 * awaits one store call, returns its error as it is, and otherwise answers with a small response
 * model. Only register_mr writes a log line of its own.
 */
#include "handlers/rdma.hpp"

#include "log/logger.hpp"
#include "store/rdma.hpp"
#include "store/topology.hpp"

namespace velkor::handlers {

namespace {
constexpr auto kTarget = log::Target::HandlersRdma;
}

net::awaitable<Result<models::RegisterMrResponse>> register_mr(store::RedisRepo repo,
                                                               models::RegisterMrBody body) {
    log::info(kTarget,
              repo.span(),
              "Registering MR: agent={}, mr_name={}, addr={}, length={}, rkey={}, lkey={}",
              body.agent_name,
              body.mr_name,
              body.addr,
              body.length,
              body.rkey,
              body.lkey);
    // A separate copy, because the order in which arguments are initialised is unspecified:
    // reading body.scope in the same call that moves `body` could see an emptied string.
    auto scope = body.scope;
    auto stored = co_await store::register_mr(repo, std::move(scope), std::move(body));
    if (!stored) {
        co_return stored.error();
    }
    co_return models::RegisterMrResponse{"ok"};
}

net::awaitable<Result<models::GetMrInfoResponse>> get_mr_info(store::RedisRepo repo,
                                                              models::GetMrInfoBody body) {
    auto info = co_await store::get_mr_info(repo, body.scope, body.dst, body.mr_name);
    if (!info) {
        co_return info.error();
    }
    // An absent region is not an error: the value read is passed on as it is, and the client sees
    // a null `mr_info`.
    co_return models::GetMrInfoResponse{*info};
}

net::awaitable<Result<models::DesiredTopologyResponse>> set_desired_topology(
    store::RedisRepo repo, std::string agent_id, models::DesiredTopologySpec spec) {
    // Both the id and the spec are handed over, so neither may be used after this call.
    auto saved = co_await store::save_topology(repo, std::move(agent_id), std::move(spec));
    if (!saved) {
        co_return saved.error();
    }
    co_return models::DesiredTopologyResponse{"ok"};
}

}  // namespace velkor::handlers
