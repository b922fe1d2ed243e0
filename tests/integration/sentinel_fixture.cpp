/*
 * Runs two Redis data nodes and three Sentinels as real processes, and answers which data node is
 * master by asking the Sentinels afresh each time. Start order matters: the master comes first,
 * then the replica pointed at its port, then the Sentinels, and the constructor ends only when
 * they all know each other. A single polling helper serves both that wait and the wait for a
 * failover. Position in data_ tells only who started as master, so later roles must come from
 * asked_master().
 */
#include "sentinel_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace velkor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string text_of(const redis::RespValue& v) {
    if (const auto* b = std::get_if<redis::BulkString>(&v.value)) {
        return b->bytes;
    }
    if (const auto* s = std::get_if<redis::SimpleString>(&v.value)) {
        return s->text;
    }
    // Any other kind of reply gives an empty string, which callers treat as "no such value".
    return {};
}

// A field of an INFO section ("role:master").
std::string info_field(int port, const std::string& section, const std::string& field) {
    // A node that is down or refuses the connection gives an empty string, so a polling caller
    // sees "not yet" and tries again instead of ending the test.
    try {
        RedisClient client(port);
        auto info = text_of(client.command({"INFO", section}));
        auto at = info.find(field + ":");
        if (at == std::string::npos) {
            return {};
        }
        // For "role:master\r" and the field "role", at is 0, start is 0 + 4 + 1 = 5 and the '\r'
        // is at 11, so six characters, "master", are returned.
        auto start = at + field.size() + 1;
        return info.substr(start, info.find('\r', start) - start);
    } catch (const std::exception&) {
        return {};
    }
}

// The deadline is checked only between tries: a slow ready() can overrun it, and a zero timeout
// never calls ready() at all. What ready() throws passes through to the caller.
bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

RedisNode::RedisNode(const fs::path& dir, std::vector<std::string> args, int port) : port_(port) {
    process_ =
        std::make_unique<Process>(std::move(args),
                                  std::vector<std::pair<std::string, std::optional<std::string>>>{},
                                  dir / ("redis-" + std::to_string(port) + ".log"));
    wait_listening(port);
}

// SIGKILL leaves no time for an orderly shutdown, so the others see a crash. The reset makes
// running() false, and a second call does nothing.
void RedisNode::kill() {
    if (process_) {
        process_->kill(SIGKILL);
        process_->wait_exit(5s);
        process_.reset();
    }
}

SentinelCluster::SentinelCluster(const fs::path& dir) : dir_(dir) {
    auto data_args = [&](int port) { return redis_server_args(port, dir); };
    int master = free_port();
    data_.push_back(std::make_unique<RedisNode>(dir, data_args(master), master));
    int replica = free_port();
    auto args = data_args(replica);
    args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(master)});
    data_.push_back(std::make_unique<RedisNode>(dir, args, replica));
    // With a quorum of 2 out of three, one Sentinel can be down and the other two can still agree
    // on a failover.
    for (int i = 0; i < 3; ++i) {
        sentinels_.push_back(start_sentinel(master, 2));
    }
    wait_until_watched();
}

std::unique_ptr<RedisNode> SentinelCluster::start_sentinel(int monitored_port, int quorum) {
    int port = free_port();
    auto conf = dir_ / ("sentinel-" + std::to_string(port) + ".conf");
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before redis-server reads it.
    std::ofstream(conf) << "port " << port << "\nbind 127.0.0.1\ndir " << dir_.string()
                        << "\nsentinel monitor " << kMaster << " 127.0.0.1 " << monitored_port
                        << " " << quorum << "\nsentinel down-after-milliseconds " << kMaster
                        << " 1000\nsentinel failover-timeout " << kMaster << " 3000\n";
    return std::make_unique<RedisNode>(
        dir_, std::vector<std::string>{"redis-server", conf.string(), "--sentinel"}, port);
}

// The new Sentinel is not added to sentinels_, so asked_master() and sentinels() never see it. The
// caller owns it.
std::unique_ptr<RedisNode> SentinelCluster::rogue_sentinel(int port) {
    return start_sentinel(port, 1);
}

void SentinelCluster::wait_until_watched() {
    bool ok = wait_for(30s, [&] {
        if (info_field(replica_port(), "replication", "master_link_status") != "up") {
            return false;
        }
        for (const auto& s : sentinels_) {
            RedisClient client(s->port());
            auto known = client.command({"SENTINEL", "sentinels", kMaster});
            auto replicas = client.command({"SENTINEL", "replicas", kMaster});
            auto* k = std::get_if<redis::RespArray>(&known.value);
            auto* r = std::get_if<redis::RespArray>(&replicas.value);
            // A Sentinel does not list itself, so each of the three must report two others, and
            // one replica.
            if (k == nullptr || k->size() != 2 || r == nullptr || r->size() != 1) {
                return false;
            }
        }
        return true;
    });
    if (!ok) {
        throw std::runtime_error("the Sentinels did not come to watch the replica and each other");
    }
}

RedisNode& SentinelCluster::node(int port) {
    for (auto& n : data_) {
        if (n->port() == port) {
            return *n;
        }
    }
    throw std::runtime_error("no data node on port " + std::to_string(port));
}

int SentinelCluster::master_port() {
    return data_[0]->port() == asked_master().value_or(-1) ? data_[0]->port() : data_[1]->port();
}

int SentinelCluster::replica_port() {
    // With no answer, the node started as master is taken to be it still.
    int master = asked_master().value_or(data_[0]->port());
    return master == data_[0]->port() ? data_[1]->port() : data_[0]->port();
}

// Killed Sentinels stay in the list, so a test can hand the service an address where nobody
// answers.
std::string SentinelCluster::sentinels() const {
    std::string out;
    for (const auto& s : sentinels_) {
        if (!out.empty()) {
            out += ',';
        }
        out += "127.0.0.1:";
        out += std::to_string(s->port());
    }
    return out;
}

// The first running Sentinel that gives a host and port pair wins; one that throws or replies
// otherwise is passed over. Only the port is kept, as every node is on loopback.
std::optional<int> SentinelCluster::asked_master() {
    for (const auto& s : sentinels_) {
        if (!s->running()) {
            continue;
        }
        try {
            RedisClient client(s->port());
            auto reply = client.command({"SENTINEL", "get-master-addr-by-name", kMaster});
            auto* parts = std::get_if<redis::RespArray>(&reply.value);
            if (parts != nullptr && parts->size() == 2) {
                return std::stoi(text_of((*parts)[1]));
            }
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::optional<int> SentinelCluster::wait_for_new_master(int old_port,
                                                        std::chrono::milliseconds timeout,
                                                        bool with_replica) {
    std::optional<int> found;
    wait_for(timeout, [&] {
        auto now = asked_master();
        // The named node must itself report the master role; the Sentinel's word alone is not
        // enough.
        if (!now || *now == old_port || info_field(*now, "replication", "role") != "master") {
            return false;
        }
        // There are only two data nodes, so after the old master was killed this can't become "1"
        // and callers pass with_replica as false.
        if (with_replica && info_field(*now, "replication", "connected_slaves") != "1") {
            return false;
        }
        found = now;
        return true;
    });
    return found;
}

}  // namespace velkor::testing
