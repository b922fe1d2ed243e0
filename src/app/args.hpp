#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "redis/sentinel_options.hpp"
#include "redis/tls_options.hpp"

// Plain values shared by the command line, the server and obs: what a subcommand is given and
// what it answers, apart from how the command line is read.
namespace velkor::app {

/// Options of the HTTP service.
struct ServerArgs {
    std::string host = "0.0.0.0";
    std::uint16_t port = 3000;
    std::string redis_url = "redis://127.0.0.1:6379";
    redis::TlsOptions redis_tls;
    redis::SentinelSettings redis_sentinel;
    double redis_timeout = 5.0;
    double request_timeout = 30.0;
    double idle_timeout = 60.0;
    std::optional<std::uint16_t> metrics_port;  // no metrics listener without it
    std::string metrics_host = "127.0.0.1";
    /// Threads serving requests; without it, one per processor but one (see `default_threads`).
    std::optional<unsigned> threads;
    /// Listings walk the key space with SCAN instead of one KEYS.
    bool scan_listings = false;
    /// Replicas that must have a change before it is answered 200; 0: none asked for.
    unsigned redis_replica_acks = 0;
    /// HTTPS: the certificate chain and its key (both or neither).
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    /// Every route but GET / needs a client certificate this CA signed.
    std::optional<std::string> tls_client_ca;
    /// Every route but GET / needs a bearer token from this file.
    std::optional<std::string> auth_token_file;
    /// The metrics listener speaks HTTPS with the API's certificate.
    bool metrics_tls = false;
};

/// Options of `start`: the service's own, then how to reach and wait for it.
struct StartArgs {
    std::string host = "0.0.0.0";
    std::uint16_t port = 3000;
    std::string redis_url = "redis://127.0.0.1:6379";
    redis::TlsOptions redis_tls;
    redis::SentinelSettings redis_sentinel;
    /// Passed on to the server only when given.
    std::optional<double> redis_timeout;
    double request_timeout = 30.0;
    double idle_timeout = 60.0;
    std::optional<std::uint16_t> metrics_port;
    std::string metrics_host = "127.0.0.1";
    /// Passed on to the server only when given.
    std::optional<unsigned> threads;
    bool scan_listings = false;
    unsigned redis_replica_acks = 0;
    std::optional<std::string> health_host;
    std::optional<std::uint16_t> health_port;
    std::optional<std::string> log_file;
    double wait = 8.0;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::optional<std::string> tls_client_ca;
    std::optional<std::string> auth_token_file;
    bool metrics_tls = false;
    /// The CA the health probe trusts; without it, the server's own certificate chain.
    std::optional<std::string> health_ca;
};

struct StatusArgs {
    std::optional<std::string> address;
    /// The CA the health probe trusts; without it, the server's own certificate chain.
    std::optional<std::string> health_ca;
};

struct StopArgs {
    double timeout = 8.0;
    bool force = false;
};

/// Options shared by every `obs` view.
struct ObsQueryArgs {
    std::string redis_url = "redis://127.0.0.1:6379";
    redis::TlsOptions redis_tls;
    redis::SentinelSettings redis_sentinel;
    std::optional<std::string> scope;
    std::uint64_t stale_ms = 45000;
    bool json = false;
};

enum class ObsView { Status, Peers, Nics, Links };

struct ObsArgs {
    ObsView view = ObsView::Status;
    ObsQueryArgs query;
};

/// The one subcommand to run. No subcommand at all is `ServerArgs` from the top level.
using Command = std::variant<ServerArgs, StartArgs, StatusArgs, StopArgs, ObsArgs>;

}  // namespace velkor::app
