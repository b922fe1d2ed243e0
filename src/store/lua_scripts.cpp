#include "store/lua_scripts.hpp"

#include <string_view>

namespace velkor::store {

namespace embedded {
extern const std::string_view register_agent;
extern const std::string_view register_entity;
extern const std::string_view unregister_entity;
extern const std::string_view heartbeat;
}  // namespace embedded

Result<LuaScripts> LuaScripts::load() {
    return LuaScripts{
        .register_agent = std::string(embedded::register_agent),
        .register_entity = std::string(embedded::register_entity),
        .unregister_entity = std::string(embedded::unregister_entity),
        .heartbeat = std::string(embedded::heartbeat),
    };
}

}  // namespace velkor::store
