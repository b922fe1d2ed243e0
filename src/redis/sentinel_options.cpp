/*
 * Turns the operator's raw Sentinel settings into checked options, or into a message naming the
 * setting at fault. `check_sentinel_settings` first settles which settings are present, then cuts
 * the list at its commas and passes each piece to `read_address`, stopping at the first bad one.
 * The two text functions go the other way, from parsed addresses to text.
 */
#include "redis/sentinel_options.hpp"

#include <fmt/format.h>

#include <string_view>

#include "net/endpoint.hpp"

namespace velkor::redis {

std::string address_text(const SentinelAddress& address) {
    // A colon in the host marks an IPv6 literal: `::1` with port 26379 gives `[::1]:26379`, so the
    // port stays distinct from the address.
    if (address.host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", address.host, address.port);
    }
    return fmt::format("{}:{}", address.host, address.port);
}

std::string list_text(const std::vector<SentinelAddress>& addresses) {
    std::string out;
    for (const auto& a : addresses) {
        out += (out.empty() ? "" : ", ") + address_text(a);
    }
    return out;
}

namespace {

boost::system::result<SentinelAddress, std::string> read_address(std::string_view text) {
    // In place: an address could be built from a string too.
    auto bad = [text](std::string_view why) -> boost::system::result<SentinelAddress, std::string> {
        return {boost::system::in_place_error,
                fmt::format("invalid Sentinel address '{}' in --redis-sentinels: {}", text, why)};
    };
    auto split = velkor::net::split_host_port(text);
    if (!split) {
        return bad(split.error() == velkor::net::HostPortError::NoPort
                       ? "expected HOST:PORT"
                       : "the port is not a number from 1 to 65535");
    }
    if (split->port == 0) {
        return bad("the port is not a number from 1 to 65535");
    }
    if (split->host.empty()) {
        return bad("the host is empty");
    }
    // Without brackets, the last group of an IPv6 address and a port look alike, so the entry is
    // refused rather than guessed at.
    if (!split->bracketed && split->host.find(':') != std::string_view::npos) {
        return bad("an IPv6 host goes in brackets, as [::1]:26379");
    }
    return SentinelAddress{std::string(split->host), split->port};
}

}  // namespace

boost::system::result<std::optional<SentinelOptions>, std::string> check_sentinel_settings(
    const SentinelSettings& settings) {
    if (!settings.sentinels && !settings.master) {
        // A password alone is an error, since returning "no Sentinels" here would silently ignore
        // it.
        if (settings.password) {
            return std::string(
                "--redis-sentinel-password needs --redis-sentinels and --redis-sentinel-master");
        }
        return std::optional<SentinelOptions>();
    }
    if (!settings.sentinels) {
        return std::string("--redis-sentinel-master needs --redis-sentinels");
    }
    if (!settings.master) {
        return std::string("--redis-sentinels needs --redis-sentinel-master");
    }
    if (settings.master->empty()) {
        return std::string("--redis-sentinel-master is empty");
    }
    SentinelOptions options;
    options.master = *settings.master;
    options.password = settings.password;
    std::string_view rest = *settings.sentinels;
    if (rest.find_first_not_of(' ') == std::string_view::npos) {
        return std::string("--redis-sentinels is empty");
    }
    // For `a:1,b:2` the first pass takes `a:1` and leaves `b:2`; the second finds no comma, so
    // `substr` takes the whole rest and the loop ends. A trailing comma leaves an empty rest,
    // which the next pass reports as an empty entry.
    for (;;) {
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        if (item.empty()) {
            return std::string("--redis-sentinels has an empty entry");
        }
        auto address = read_address(item);
        if (!address) {
            return address.error();
        }
        options.sentinels.push_back(std::move(*address));
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    return std::optional<SentinelOptions>(std::move(options));
}

}  // namespace velkor::redis
