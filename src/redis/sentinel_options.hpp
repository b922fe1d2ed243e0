#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The operator's Sentinel settings, as the command line and the environment give them, and the
// same checked.
namespace velkor::redis {

/// As given: each is absent unless the option or its environment variable was set.
struct SentinelSettings {
    std::optional<std::string> sentinels;  // "host:port[,host:port...]"
    std::optional<std::string> master;     // the name the Sentinels monitor the master under
    std::optional<std::string> password;   // AUTH on Sentinel connections only

    bool operator==(const SentinelSettings&) const = default;
};

/// The environment variables that stand in for the command-line options.
inline constexpr const char* kSentinelsEnv = "VELKOR_REDIS_SENTINELS";
inline constexpr const char* kSentinelMasterEnv = "VELKOR_REDIS_SENTINEL_MASTER";
inline constexpr const char* kSentinelPasswordEnv = "VELKOR_REDIS_SENTINEL_PASSWORD";

struct SentinelAddress {
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;

    bool operator==(const SentinelAddress&) const = default;
};

/// "host:port", with an IPv6 host in brackets.
std::string address_text(const SentinelAddress& address);

/// "host:port, host:port".
std::string list_text(const std::vector<SentinelAddress>& addresses);

/// The checked settings: at least one Sentinel and a master name.
struct SentinelOptions {
    std::vector<SentinelAddress> sentinels;
    std::string master;
    std::optional<std::string> password;
};

/// Nothing when no Sentinel setting was given; the options when they are complete and well
/// formed; otherwise what is wrong, as a message for the operator.
boost::system::result<std::optional<SentinelOptions>, std::string> check_sentinel_settings(
    const SentinelSettings& settings);

}  // namespace velkor::redis
