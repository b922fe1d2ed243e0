#pragma once

// Key names: the parts of a key behind its scope, and a scope made safe for a KEYS pattern.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::store {

/// Parts joined by ":", with a present, non-empty scope in front. Never escapes anything.
std::string scoped_key(const std::optional<std::string>& scope,
                       std::span<const std::string_view> parts);

/// The same with the parts as arguments: `scoped_key(scope, "agent", name)`.
/// (Variadic rather than a braced list: GCC 12 miscompiles braced lists inside coroutines.)
template <class... Parts>
std::string scoped_key(const std::optional<std::string>& scope, const Parts&... parts) {
    const std::array<std::string_view, sizeof...(Parts)> list{std::string_view(parts)...};
    return scoped_key(scope, std::span<const std::string_view>(list));
}

/// The scope escaped for a pattern (see `util::escape_glob`); none stays none.
std::optional<std::string> escape_scope(const std::optional<std::string>& scope);

}  // namespace velkor::store
