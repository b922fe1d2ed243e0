#pragma once

// Shared pieces of the integration tests: a real redis-server and the real binary on free
// loopback ports, a raw HTTP client, and a blocking Redis client to look at the stored state.
// Every process started here is stopped by its pid when its owner goes away.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis/resp.hpp"

namespace velkor::testing {

/// The binary under test, in the build tree beside the test binary's folder.
std::string velkor_binary();

/// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

/// A socket listening on 127.0.0.1 (a free port when `port` is 0), closed when destroyed.
/// Nothing accepts: connections wait in the backlog.
class ListeningSocket {
public:
    explicit ListeningSocket(int port = 0);
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_;
    int port_;
};

/// A fresh temporary directory, removed with its content when the value goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// A child process with its output in a file.
class Process {
public:
    /// Starts `argv` with the current environment plus `env` (a value of nullopt unsets the
    /// variable). Standard output and error go to `log_path`, standard input is /dev/null.
    Process(std::vector<std::string> argv,
            std::vector<std::pair<std::string, std::optional<std::string>>> env,
            std::filesystem::path log_path);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    /// Waits for the exit; the exit code, -1 when killed by a signal, nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void kill(int signal);
    /// Everything the process wrote so far.
    std::string output() const;
    const std::filesystem::path& log_path() const { return log_path_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path log_path_;
};

/// redis-server on a free loopback port, without persistence.
/// The arguments of a throw-away redis-server on 127.0.0.1:`port`: no persistence, files in `dir`.
std::vector<std::string> redis_server_args(int port, const std::filesystem::path& dir);
/// Waits up to 10 s until something accepts connections on 127.0.0.1:`port`; throws otherwise.
void wait_listening(int port);

class RedisServer {
public:
    explicit RedisServer(const std::filesystem::path& dir);
    /// Stops the server (the port stays reserved for `start`).
    void stop();
    /// Starts it again on the same port.
    void start();
    int port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    std::filesystem::path dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

/// A blocking connection for looking at and preparing the stored state.
class RedisClient {
public:
    explicit RedisClient(int port);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    redis::RespValue command(const std::vector<std::string>& args);
    std::optional<std::string> get(const std::string& key);
    long long ttl(const std::string& key);
    bool exists(const std::string& key);
    std::map<std::string, std::string> hgetall(const std::string& key);
    std::vector<std::string> keys(const std::string& pattern);
    /// Calls of a Redis command so far, from INFO commandstats.
    long command_calls(const std::string& name);
    /// The pid of the server, as it reports it.
    pid_t server_pid();
    /// Waits up to `timeout` for one published message on the subscribed connection.
    std::optional<std::string> next_message(std::chrono::milliseconds timeout);

private:
    void* ctx_;
};

/// Makes Redis refuse every write (it waits for a replica that never comes) for the life of the
/// value, to see how an operation behaves when a command fails but the connection stays.
class WritesRefused {
public:
    explicit WritesRefused(RedisClient& client) : client_(client) {
        client_.command({"CONFIG", "SET", "min-replicas-to-write", "1"});
    }
    ~WritesRefused() { client_.command({"CONFIG", "SET", "min-replicas-to-write", "0"}); }
    WritesRefused(const WritesRefused&) = delete;
    WritesRefused& operator=(const WritesRefused&) = delete;

private:
    RedisClient& client_;
};

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

/// One request on a fresh connection ("Connection: close"); the reply as it arrived.
HttpReply http_request(int port,
                       const std::string& method,
                       const std::string& target,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

/// POST with a JSON content type.
HttpReply post_json(int port, const std::string& target, const std::string& body);

/// Sends raw bytes and returns everything the server answers until it closes.
std::string raw_exchange(int port, const std::string& bytes);

/// A TCP connection to 127.0.0.1:port (a descriptor the caller closes), or -1.
int connect_loopback(int port);

/// The binary under test, started as `velkor server --host 127.0.0.1 --port P` (plus any extra
/// arguments) against a Redis URL given through VELKOR_REDIS_URL, without colours.
class Velkor {
public:
    Velkor(const std::filesystem::path& dir,
           const std::string& redis_url,
           std::vector<std::string> extra_args = {},
           std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

    /// Waits until GET / answers 200; false if the process exited first or time ran out.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int port() const { return port_; }
    Process& process() { return *process_; }
    std::string log() const { return process_->output(); }
    /// Lines of the log that contain `needle`.
    std::vector<std::string> log_lines(const std::string& needle) const;

private:
    int port_;
    std::unique_ptr<Process> process_;
};

/// Runs the binary (the one under test unless `binary` names another) with `args` to its end:
/// exit code and the two outputs.
struct RunResult {
    int exit_code;
    std::string out;
    std::string err;
};
RunResult run_velkor(const std::vector<std::string>& args,
                     std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::filesystem::path& binary = velkor_binary());

/// One Redis and one service for a whole test suite; each test works in a scope of its own.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static int port() { return service_->port(); }
    static RedisClient& redis() { return *client_; }
    static Velkor& service() { return *service_; }
    static RedisServer& redis_server() { return *redis_; }

    /// A scope no other test uses.
    std::string unique_scope() const;

    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<RedisServer> redis_;
    static std::unique_ptr<RedisClient> client_;
    static std::unique_ptr<Velkor> service_;
};

}  // namespace velkor::testing
