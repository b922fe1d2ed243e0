#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../common/scoped_env.hpp"
#include "cli/command_error.hpp"

namespace velkor::cli {
namespace {

struct Parsed {
    std::variant<Command, int> result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velkor");
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    return {result, out.str(), err.str()};
}

template <class T>
T command(std::vector<std::string> args) {
    auto p = parse(std::move(args));
    EXPECT_TRUE(std::holds_alternative<Command>(p.result)) << p.err;
    EXPECT_TRUE(std::holds_alternative<T>(std::get<Command>(p.result)));
    return std::get<T>(std::get<Command>(p.result));
}

int exit_status(std::vector<std::string> args) {
    auto p = parse(std::move(args));
    return std::holds_alternative<int>(p.result) ? std::get<int>(p.result) : -1;
}

TEST(CommandLine, NoSubcommandRunsTheServerWithTopLevelOptions) {
    auto defaults = command<ServerArgs>({});
    EXPECT_EQ(defaults.host, "0.0.0.0");
    EXPECT_EQ(defaults.port, 3000);
    EXPECT_EQ(defaults.redis_url, "redis://127.0.0.1:6379");
    auto top = command<ServerArgs>({"--port=4000", "--host", "127.0.0.1"});
    EXPECT_EQ(top.port, 4000);
    EXPECT_EQ(top.host, "127.0.0.1");
    auto server = command<ServerArgs>({"server", "--redis-url", "redis://h:1", "--port", "0"});
    EXPECT_EQ(server.redis_url, "redis://h:1");
    EXPECT_EQ(server.port, 0);
    // A top-level option before another subcommand is accepted and ignored.
    command<StatusArgs>({"--port", "4000", "status"});
}

TEST(CommandLine, SubcommandOptions) {
    auto start = command<StartArgs>({"start",
                                     "--wait",
                                     "0.5",
                                     "--health-port",
                                     "3001",
                                     "--health-host",
                                     "127.0.0.1",
                                     "--log-file",
                                     "/tmp/x.log"});
    EXPECT_EQ(start.wait, 0.5);
    EXPECT_EQ(start.health_port, 3001);
    EXPECT_EQ(start.health_host, "127.0.0.1");
    EXPECT_EQ(start.log_file, "/tmp/x.log");
    EXPECT_EQ(command<StartArgs>({"start"}).wait, 8.0);
    EXPECT_EQ(command<StatusArgs>({"status", "--address", "http://10.0.0.7:3000"}).address,
              "http://10.0.0.7:3000");
    EXPECT_TRUE(command<StopArgs>({"stop", "--force"}).force);
    auto stop = command<StopArgs>({"stop"});
    EXPECT_FALSE(stop.force);
    EXPECT_EQ(stop.timeout, 8.0);
    auto obs = command<ObsArgs>({"obs", "links", "--scope", "s1", "--stale-ms", "5000", "--json"});
    EXPECT_EQ(obs.view, ObsView::Links);
    EXPECT_EQ(obs.query.scope, "s1");
    EXPECT_EQ(obs.query.stale_ms, 5000u);
    EXPECT_TRUE(obs.query.json);
    auto obs_defaults = command<ObsArgs>({"obs", "status"});
    EXPECT_EQ(obs_defaults.query.stale_ms, 45000u);
    EXPECT_EQ(obs_defaults.query.scope, std::nullopt);
    EXPECT_EQ(obs_defaults.query.redis_url, "redis://127.0.0.1:6379");
}

TEST(CommandLine, RedisTlsOptionsComeFromTheCommandLineOrTheEnvironment) {
    testing::ScopedEnv ca(redis::kTlsCaCertEnv, std::nullopt);
    testing::ScopedEnv cert(redis::kTlsCertEnv, std::nullopt);
    testing::ScopedEnv key(redis::kTlsKeyEnv, std::nullopt);
    testing::ScopedEnv insecure(redis::kTlsInsecureEnv, std::nullopt);
    const std::vector<std::string> options = {"--redis-tls-ca-cert",
                                              "ca.pem",
                                              "--redis-tls-cert",
                                              "c.pem",
                                              "--redis-tls-key",
                                              "k.pem",
                                              "--redis-tls-insecure"};
    const redis::TlsOptions given{"ca.pem", "c.pem", "k.pem", true};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), options.begin(), options.end());
        return args;
    };
    EXPECT_EQ(command<ServerArgs>({}).redis_tls, redis::TlsOptions{});
    EXPECT_EQ(command<ServerArgs>(with({})).redis_tls, given);
    EXPECT_EQ(command<ServerArgs>(with({"server"})).redis_tls, given);
    EXPECT_EQ(command<StartArgs>(with({"start"})).redis_tls, given);
    EXPECT_EQ(command<ObsArgs>(with({"obs", "peers"})).query.redis_tls, given);

    testing::ScopedEnv ca_env(redis::kTlsCaCertEnv, "env-ca.pem");
    testing::ScopedEnv cert_env(redis::kTlsCertEnv, "env-c.pem");
    testing::ScopedEnv key_env(redis::kTlsKeyEnv, "env-k.pem");
    testing::ScopedEnv insecure_env(redis::kTlsInsecureEnv, "1");
    const redis::TlsOptions from_env{"env-ca.pem", "env-c.pem", "env-k.pem", true};
    EXPECT_EQ(command<ServerArgs>({"server"}).redis_tls, from_env);
    EXPECT_EQ(command<StartArgs>({"start"}).redis_tls, from_env);
    EXPECT_EQ(command<ObsArgs>({"obs", "status"}).query.redis_tls, from_env);
    // The command line wins over the environment.
    EXPECT_EQ(command<ServerArgs>(with({"server"})).redis_tls, given);
    {
        testing::ScopedEnv off(redis::kTlsInsecureEnv, "0");
        EXPECT_FALSE(command<ServerArgs>({"server"}).redis_tls.insecure);
    }

    auto help = parse({"server", "--help"});
    for (const char* text : {"--redis-tls-ca-cert",
                             "VELKOR_REDIS_TLS_CA_CERT",
                             "--redis-tls-cert",
                             "VELKOR_REDIS_TLS_CERT",
                             "--redis-tls-key",
                             "VELKOR_REDIS_TLS_KEY",
                             "--redis-tls-insecure",
                             "VELKOR_REDIS_TLS_INSECURE"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", "0x10"},
        {"--port", "abc"},
        {"start", "--wait", "abc"},
        {"start", "--wait", "-1"},
        {"start", "--wait", "nan"},
        {"stop", "--timeout", "inf"},
        {"--bogus"},
        {"status", "--port", "1"},
        {"obs"},
        {"obs", "peers", "--stale-ms", "-1"},
        {"frobnicate"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exit_status(c), 2) << c.back();
    }
    auto obs = parse({"obs"});
    EXPECT_NE(obs.err.find("Query observability snapshots from Redis"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionExitWithZero) {
    auto version = parse({"-V"});
    EXPECT_EQ(std::get<int>(version.result), 0);
    EXPECT_EQ(version.out, "velkor 0.1.0\n");
    EXPECT_EQ(exit_status({"--version"}), 0);

    auto help = parse({"--help"});
    EXPECT_EQ(std::get<int>(help.result), 0);
    for (const char* text : {"Halvest control plane server",
                             "Run Velkor server in the foreground",
                             "Start Velkor server in the background",
                             "Show Velkor background server status",
                             "Stop Velkor background server",
                             "Query observability snapshots from Redis",
                             "Bind host for the HTTP server",
                             "Bind port for the HTTP server",
                             "Redis connection URL",
                             "3000"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    auto start = parse({"start", "--help"});
    for (const char* text : {"Optional health-check host override",
                             "Optional health-check port override",
                             "Log file path",
                             "Seconds to wait for health check",
                             "WAIT"}) {
        EXPECT_NE(start.out.find(text), std::string::npos) << text;
    }
    auto links = parse({"obs", "links", "--help"});
    EXPECT_NE(links.out.find("Per-connection catalog (directed links between peers).\n\nv0 lists"),
              std::string::npos)
        << links.out;
    auto peers = parse({"obs", "peers", "--help"});
    for (const char* text : {"Per-peer breakdown table",
                             "Scope prefix (same as VELKOR_SCOPE on agents)",
                             "Snapshots older than this are marked stale (ms)",
                             "Output raw JSON instead of table",
                             "45000"}) {
        EXPECT_NE(peers.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandError, CausesFollowABlankLine) {
    EXPECT_EQ((CommandError{"failed", {}}).render(), "failed");
    EXPECT_EQ((CommandError{"failed", {"disk full", "write error"}}).render(),
              "failed\n\nCaused by:\n    disk full\n    write error");
}

}  // namespace
}  // namespace velkor::cli
