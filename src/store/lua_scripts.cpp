/*
 * Gathers the Lua texts built into the program into one value whose strings are copies of their
 * own.
 */
#include "store/lua_scripts.hpp"

#include <string_view>

namespace velkor::store {

namespace embedded {
// The definitions must use exactly these names in this namespace, or linking fails. They need
// `extern` too, as a const object at namespace scope is otherwise private to its source file.
extern const std::string_view register_agent;
extern const std::string_view register_entity;
extern const std::string_view unregister_entity;
extern const std::string_view heartbeat;
extern const std::string_view save_topology;
extern const std::string_view set_if_unchanged;
}  // namespace embedded

Result<LuaScripts> LuaScripts::load() {
    return LuaScripts{
        .register_agent = std::string(embedded::register_agent),
        .register_entity = std::string(embedded::register_entity),
        .unregister_entity = std::string(embedded::unregister_entity),
        .heartbeat = std::string(embedded::heartbeat),
        .save_topology = std::string(embedded::save_topology),
        .set_if_unchanged = std::string(embedded::set_if_unchanged),
    };
}

}  // namespace velkor::store
