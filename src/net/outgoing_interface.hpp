#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkor::net {

/// A public IPv4 address routed through the default gateway. Only its route matters: a UDP
/// socket is connected towards it to learn which local interface the kernel would use, and
/// connecting a UDP socket sends nothing.
inline constexpr std::string_view kProbeAddress = "8.8.8.8";
inline constexpr std::uint16_t kProbePort = 80;

/// The IPv4 address (dotted decimal) of the local interface that traffic to `target_ip:port`
/// would leave through: a UDP socket bound to 0.0.0.0:0 is connected there and its local
/// address read. Nothing on any failure, and nothing when that address is 127.0.0.1 or 0.0.0.0.
/// `target_ip` must be an IPv4 literal; no name is resolved here.
std::optional<std::string> outgoing_interface_address(std::string_view target_ip,
                                                      std::uint16_t port);

/// Remembers answers of a route lookup for a short while. Every remote registration asks which
/// local address faces its agent; asking the kernel costs a socket and four system calls, and
/// routes change far less often than agents register. Thread-safe.
class RouteCache {
public:
    using Clock = std::chrono::steady_clock;
    using Lookup = std::function<std::optional<std::string>(std::string_view, std::uint16_t)>;

    RouteCache(Lookup lookup, Clock::duration ttl, std::size_t capacity)
        : lookup_(std::move(lookup)), ttl_(ttl), capacity_(capacity) {}

    /// The lookup's answer for the target, at most `ttl` old at `now`. A full cache starts over.
    std::optional<std::string> get(std::string_view target_ip,
                                   std::uint16_t port,
                                   Clock::time_point now = Clock::now());

private:
    struct Entry {
        std::optional<std::string> address;
        Clock::time_point expires;
    };

    Lookup lookup_;
    Clock::duration ttl_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

/// `outgoing_interface_address` through one process-wide cache (answers up to 5 s old).
std::optional<std::string> cached_outgoing_interface_address(std::string_view target_ip,
                                                             std::uint16_t port);

}  // namespace velkor::net
