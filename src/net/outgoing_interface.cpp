/*
 * Finds the local IPv4 address the kernel picks for traffic to a target, and remembers the answer
 * briefly. The plain lookup opens a socket on each call that gets past parsing; the cache wraps
 * such a lookup in a mutex-guarded map keyed by "ip:port", and the last function joins both in one
 * static cache.
 */
#include "net/outgoing_interface.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkor::net {

std::optional<std::string> outgoing_interface_address(std::string_view target_ip,
                                                      std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // `inet_pton` needs a terminated string, which a view does not promise.
    std::string ip(target_ip);
    if (::inet_pton(AF_INET, ip.c_str(), &target.sin_addr) != 1) {
        return std::nullopt;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    char text[INET_ADDRSTRLEN] = {};
    // The order matters: connecting makes the kernel choose a route and fill in the local address,
    // which `getsockname` then reads. The first failure ends the chain with `result` still empty,
    // and the socket is closed either way.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) {
        std::string address(text);
        if (address != "127.0.0.1" && address != "0.0.0.0") {
            result = std::move(address);
        }
    }
    ::close(fd);
    return result;
}

std::optional<std::string> RouteCache::get(std::string_view target_ip,
                                           std::uint16_t port,
                                           Clock::time_point now) {
    std::string key = std::string(target_ip) + ':' + std::to_string(port);
    {
        std::lock_guard lock(mutex_);
        // An entry that expires exactly at `now` is already stale.
        if (auto it = entries_.find(key); it != entries_.end() && it->second.expires > now) {
            return it->second.address;
        }
    }
    // Looked up outside the lock: two threads may both ask, and both answers are right.
    auto address = lookup_(target_ip, port);
    std::lock_guard lock(mutex_);
    // Stale entries stay until overwritten or cleared here. The size is tested before the key, so
    // refreshing an entry of a full cache drops the others too.
    if (entries_.size() >= capacity_) {
        entries_.clear();
    }
    // A failed lookup is stored as well, so an unreachable target is not asked for again until the
    // entry expires.
    entries_.insert_or_assign(std::move(key), Entry{address, now + ttl_});
    return address;
}

std::optional<std::string> cached_outgoing_interface_address(std::string_view target_ip,
                                                             std::uint16_t port) {
    static RouteCache cache(outgoing_interface_address, std::chrono::seconds(5), 4096);
    return cache.get(target_ip, port);
}

}  // namespace velkor::net
