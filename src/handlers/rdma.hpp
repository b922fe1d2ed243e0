#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "error/app_error.hpp"
#include "models/rdma.hpp"
#include "models/topology.hpp"
#include "store/redis_repo.hpp"

namespace velkor::handlers {

namespace net = boost::asio;

/// POST /register_mr: publishes a region's descriptor.
net::awaitable<Result<models::RegisterMrResponse>> register_mr(store::RedisRepo repo,
                                                               models::RegisterMrBody body);

/// POST /get_mr_info: another agent's region; `mr_info` null when there is none to read.
net::awaitable<Result<models::GetMrInfoResponse>> get_mr_info(store::RedisRepo repo,
                                                              models::GetMrInfoBody body);

/// POST /v1/desired_topology/:agent_id: stores the agent's spec and sends connect commands.
net::awaitable<Result<models::DesiredTopologyResponse>> set_desired_topology(
    store::RedisRepo repo, std::string agent_id, models::DesiredTopologySpec spec);

}  // namespace velkor::handlers
