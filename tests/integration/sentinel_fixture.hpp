#pragma once

// A replicated Redis watched by Sentinels, all real processes on free loopback ports: a master,
// one replica of it and three Sentinels (`redis-server <conf> --sentinel`, each with a writable
// configuration file of its own). Every process is stopped by its pid when the value goes away.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace velkor::testing {

/// One redis-server, as a data node (a replica when `replica_of` is given) or as a Sentinel.
class RedisNode {
public:
    RedisNode(const std::filesystem::path& dir, std::vector<std::string> args, int port);
    int port() const { return port_; }
    void kill();
    bool running() const { return process_ != nullptr; }

private:
    int port_;
    std::unique_ptr<Process> process_;
};

class SentinelCluster {
public:
    static constexpr const char* kMaster = "velkormaster";

    /// Starts the nodes and waits until the replica is in sync and every Sentinel knows the
    /// replica and the other Sentinels, so that a failover can be agreed on.
    explicit SentinelCluster(const std::filesystem::path& dir);

    /// The data node with this port, and which one the Sentinels name as master now.
    RedisNode& node(int port);
    int master_port();
    int replica_port();
    /// "127.0.0.1:A,127.0.0.1:B,127.0.0.1:C".
    std::string sentinels() const;
    RedisNode& sentinel(std::size_t i) { return *sentinels_[i]; }
    /// Starts one more Sentinel that monitors `port` under the master's name, alone.
    std::unique_ptr<RedisNode> rogue_sentinel(int port);

    /// Waits until a live Sentinel names a master other than `old_port`, with a replica in
    /// sync behind it when `with_replica`; its port, or nothing in time.
    std::optional<int> wait_for_new_master(int old_port,
                                           std::chrono::milliseconds timeout,
                                           bool with_replica = true);

private:
    std::unique_ptr<RedisNode> start_sentinel(int monitored_port, int quorum);
    std::optional<int> asked_master();
    void wait_until_watched();

    std::filesystem::path dir_;
    std::vector<std::unique_ptr<RedisNode>> data_;
    std::vector<std::unique_ptr<RedisNode>> sentinels_;
};

}  // namespace velkor::testing
