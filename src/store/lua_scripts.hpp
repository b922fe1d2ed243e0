#pragma once

#include <string>

#include "error/app_error.hpp"

namespace velkor::store {

/// The source of the Lua scripts Redis runs for the writes that must be atomic. The texts are
/// compiled into the program from src/store/scripts/*.lua and sent in full with every EVAL, so
/// a restarted Redis needs no recovery step.
struct LuaScripts {
    std::string register_agent;
    std::string register_entity;
    std::string unregister_entity;
    std::string heartbeat;
    std::string save_topology;
    std::string set_if_unchanged;

    /// Cannot fail in practice; shaped like every other operation.
    static Result<LuaScripts> load();
};

}  // namespace velkor::store
