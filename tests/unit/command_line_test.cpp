/*
 * Runs the command line parser in process and checks what comes back: a filled-in command, or an
 * exit status of 0 for help and version and 2 for wrong usage. parse adds the program name and
 * captures both output streams; command and exit_status each take one side of the result. The
 * Redis TLS options can also come from environment variables, which the tests set or clear
 * themselves. Help, usage and error wording is compared as literal text, so a changed message has
 * to be changed here as well.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../common/scoped_env.hpp"
#include "app/command_error.hpp"

namespace velkor::cli {
namespace {

// What one run of the parser gives: the command to carry out or the exit status, and the text it
// wrote to each stream.
struct Parsed {
    std::variant<app::Command, int> result;
    std::string out;
    std::string err;
};

// Puts the program name in front, as argv[0], so that the tests list only the arguments a user
// would type.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velkor");
    // The pointers lead into the strings of args, so they are taken after the insertion above,
    // which moves those strings, and args must not change until the parser returns.
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    return {result, out.str(), err.str()};
}

// Returns the parsed command as type T. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value. If the result is an exit status or another command, std::get then
// throws and the test fails there, with the parser's error text already reported.
template <class T>
T command(std::vector<std::string> args) {
    auto p = parse(std::move(args));
    EXPECT_TRUE(std::holds_alternative<app::Command>(p.result)) << p.err;
    EXPECT_TRUE(std::holds_alternative<T>(std::get<app::Command>(p.result)));
    return std::get<T>(std::get<app::Command>(p.result));
}

// -1 means that a command came back instead of an exit status, so it cannot be taken for the 0 or
// 2 the tests expect.
int exit_status(std::vector<std::string> args) {
    auto p = parse(std::move(args));
    return std::holds_alternative<int>(p.result) ? std::get<int>(p.result) : -1;
}

// The server's options work both without a subcommand and after "server", and a value may follow
// "=" or a space.
TEST(CommandLine, NoSubcommandRunsTheServerWithTopLevelOptions) {
    auto defaults = command<app::ServerArgs>({});
    EXPECT_EQ(defaults.host, "0.0.0.0");
    EXPECT_EQ(defaults.port, 3000);
    EXPECT_EQ(defaults.redis_url, "redis://127.0.0.1:6379");
    auto top = command<app::ServerArgs>({"--port=4000", "--host", "127.0.0.1"});
    EXPECT_EQ(top.port, 4000);
    EXPECT_EQ(top.host, "127.0.0.1");
    auto server = command<app::ServerArgs>({"server", "--redis-url", "redis://h:1", "--port", "0"});
    EXPECT_EQ(server.redis_url, "redis://h:1");
    // Port 0 is a valid value, not a sign that the option is absent.
    EXPECT_EQ(server.port, 0);
    // The metrics port has no default: it stays empty until given, which keeps it apart from the 0
    // accepted below.
    EXPECT_EQ(server.metrics_port, std::nullopt);
    auto metrics = command<app::ServerArgs>({"server", "--metrics-port", "9464"});
    EXPECT_EQ(metrics.metrics_port, 9464);
    EXPECT_EQ(metrics.metrics_host, "127.0.0.1");
    auto start = command<app::StartArgs>({"start", "--metrics-host=[::1]", "--metrics-port=0"});
    EXPECT_EQ(start.metrics_port, 0);
    // The brackets of an IPv6 host are kept as typed.
    EXPECT_EQ(start.metrics_host, "[::1]");
    // A top-level option before another subcommand is accepted and ignored.
    command<app::StatusArgs>({"--port", "4000", "status"});
}

// Each subcommand fills its own argument type. The values all differ from the defaults, so an
// option that was parsed but not stored would show up.
TEST(CommandLine, SubcommandOptions) {
    auto start = command<app::StartArgs>({"start",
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
    // The defaults of --wait here and of --timeout below are both 8 seconds, but they are separate
    // options of separate commands.
    EXPECT_EQ(command<app::StartArgs>({"start"}).wait, 8.0);
    EXPECT_EQ(command<app::StatusArgs>({"status", "--address", "http://10.0.0.7:3000"}).address,
              "http://10.0.0.7:3000");
    EXPECT_TRUE(command<app::StopArgs>({"stop", "--force"}).force);
    auto stop = command<app::StopArgs>({"stop"});
    EXPECT_FALSE(stop.force);
    EXPECT_EQ(stop.timeout, 8.0);
    auto obs =
        command<app::ObsArgs>({"obs", "links", "--scope", "s1", "--stale-ms", "5000", "--json"});
    // The word after "obs" picks the view; the remaining options land in the query.
    EXPECT_EQ(obs.view, app::ObsView::Links);
    EXPECT_EQ(obs.query.scope, "s1");
    EXPECT_EQ(obs.query.stale_ms, 5000u);
    EXPECT_TRUE(obs.query.json);
    auto obs_defaults = command<app::ObsArgs>({"obs", "status"});
    EXPECT_EQ(obs_defaults.query.stale_ms, 45000u);
    // No scope given is an empty optional, not an empty string.
    EXPECT_EQ(obs_defaults.query.scope, std::nullopt);
    EXPECT_EQ(obs_defaults.query.redis_url, "redis://127.0.0.1:6379");
}

// Limits are held as seconds in a double. Comparing with == works even for 0.1, which has no exact
// binary form, because the parsed text and the literal round to the same nearest double.
TEST(CommandLine, TimeLimitsTakeFractionsOfASecond) {
    auto defaults = command<app::ServerArgs>({"server"});
    EXPECT_EQ(defaults.request_timeout, 30.0);
    EXPECT_EQ(defaults.idle_timeout, 60.0);
    auto server =
        command<app::ServerArgs>({"server", "--request-timeout", "0.5", "--idle-timeout", "2.25"});
    EXPECT_EQ(server.request_timeout, 0.5);
    EXPECT_EQ(server.idle_timeout, 2.25);
    auto start =
        command<app::StartArgs>({"start", "--request-timeout", "7", "--idle-timeout", "0.1"});
    EXPECT_EQ(start.request_timeout, 7.0);
    EXPECT_EQ(start.idle_timeout, 0.1);
    auto help = parse({"server", "--help"});
    EXPECT_NE(help.out.find("--request-timeout SECONDS"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--idle-timeout SECONDS"), std::string::npos);
}

// The thread count stays empty when not given, so no number has to stand for "not given"; 0 is
// refused as a usage error.
TEST(CommandLine, ThreadsAreTakenOnlyWhenGiven) {
    EXPECT_EQ(command<app::ServerArgs>({"server"}).threads, std::nullopt);
    EXPECT_EQ(command<app::ServerArgs>({"server", "--threads", "3"}).threads, 3U);
    EXPECT_EQ(command<app::StartArgs>({"start"}).threads, std::nullopt);
    EXPECT_EQ(command<app::StartArgs>({"start", "--threads", "1"}).threads, 1U);
}

TEST(CommandLine, RedisTlsOptionsComeFromTheCommandLineOrTheEnvironment) {
    // Clears the four variables first, so that settings in the shell that runs the tests cannot
    // leak into the results.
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
    // The same four values as in the options above: CA certificate, certificate, key, and the
    // insecure switch turned on.
    const redis::TlsOptions given{"ca.pem", "c.pem", "k.pem", true};
    // Appends the TLS options after whatever is passed in: after "server" they belong to that
    // subcommand, and with nothing passed in they stand at the top level.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), options.begin(), options.end());
        return args;
    };
    // With no option and no variable set, the result equals default-made options.
    EXPECT_EQ(command<app::ServerArgs>({}).redis_tls, redis::TlsOptions{});
    EXPECT_EQ(command<app::ServerArgs>(with({})).redis_tls, given);
    EXPECT_EQ(command<app::ServerArgs>(with({"server"})).redis_tls, given);
    EXPECT_EQ(command<app::StartArgs>(with({"start"})).redis_tls, given);
    EXPECT_EQ(command<app::ObsArgs>(with({"obs", "peers"})).query.redis_tls, given);

    // A second set of guards over the same four variables. Locals are destroyed in reverse order,
    // so these end before the clearing ones above.
    testing::ScopedEnv ca_env(redis::kTlsCaCertEnv, "env-ca.pem");
    testing::ScopedEnv cert_env(redis::kTlsCertEnv, "env-c.pem");
    testing::ScopedEnv key_env(redis::kTlsKeyEnv, "env-k.pem");
    testing::ScopedEnv insecure_env(redis::kTlsInsecureEnv, "1");
    const redis::TlsOptions from_env{"env-ca.pem", "env-c.pem", "env-k.pem", true};
    EXPECT_EQ(command<app::ServerArgs>({"server"}).redis_tls, from_env);
    EXPECT_EQ(command<app::StartArgs>({"start"}).redis_tls, from_env);
    EXPECT_EQ(command<app::ObsArgs>({"obs", "status"}).query.redis_tls, from_env);
    // The command line wins over the environment.
    EXPECT_EQ(command<app::ServerArgs>(with({"server"})).redis_tls, given);
    {
        // The value counts, not just the presence of the variable: "0" leaves the switch off,
        // while "1" above turned it on.
        testing::ScopedEnv off(redis::kTlsInsecureEnv, "0");
        EXPECT_FALSE(command<app::ServerArgs>({"server"}).redis_tls.insecure);
    }

    auto help = parse({"server", "--help"});
    // The variable names are spelled out instead of taken from the constants, so a renamed
    // variable fails here.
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

// Covers numbers out of range (65535 is the highest port), text that is no number, unknown options
// and commands, an option that belongs to another command, as in "status --port", and "obs"
// without a view. The number forms a C library would read, such as hex, exponents, "inf", "nan", a
// plus sign or a space in front, are refused as well.
TEST(CommandLine, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", "0x10"},
        {"--port", "abc"},
        {"server", "--metrics-port", "65536"},
        {"start", "--metrics-port", "x"},
        {"start", "--wait", "abc"},
        {"start", "--wait", "-1"},
        {"start", "--wait", "nan"},
        {"stop", "--timeout", "inf"},
        {"--bogus"},
        {"status", "--port", "1"},
        {"obs"},
        {"obs", "peers", "--stale-ms", "-1"},
        {"frobnicate"},
        {"server", "--request-timeout", "0"},
        {"server", "--request-timeout", "-1"},
        {"server", "--idle-timeout", "abc"},
        {"start", "--idle-timeout", "0"},
        {"start", "--request-timeout", "inf"},
        {"server", "--threads", "0"},
        {"server", "--threads", "-2"},
        {"start", "--threads", "x"},
        {"server", "--threads", "1025"},
        {"server", "--request-timeout", "0.000001"},
        {"server", "--idle-timeout", "0.001"},
        {"server", "--redis-timeout", "0.009"},
        {"server", "--request-timeout", "4.9e-324"},
        {"server", "--idle-timeout", "0x1p-3"},
        {"start", "--request-timeout", " 5"},
        {"start", "--idle-timeout", "5 "},
        {"server", "--request-timeout", "+5"},
        {"server", "--request-timeout", "."},
        {"server", "--request-timeout", "1e1"},
        {"start", "--wait", "0x10"},
        {"stop", "--timeout", "1e1"},
    };
    for (const auto& c : cases) {
        // The last argument is in most cases the offending value, so it names the case that
        // failed.
        EXPECT_EQ(exit_status(c), 2) << c.back();
    }
    // A bare "obs" also explains itself, and it does so on the error stream.
    auto obs = parse({"obs"});
    EXPECT_NE(obs.err.find("Query observability snapshots from Redis"), std::string::npos);
}

// Time limits are plain decimal numbers from 10 ms on: anything shorter answers every request
// 408 and keeps the watchdogs waking for nothing.
TEST(CommandLine, TimeLimitsArePlainDecimalsOfTenMillisecondsOrMore) {
    // Both ends of the range are accepted, 0.01 and 86400, the seconds in a day. The digit before
    // the point may be left out, as in ".5", though "." alone is refused among the usage errors.
    auto server = command<app::ServerArgs>({"server",
                                            "--request-timeout",
                                            "0.01",
                                            "--idle-timeout",
                                            ".5",
                                            "--redis-timeout",
                                            "86400"});
    EXPECT_EQ(server.request_timeout, 0.01);
    EXPECT_EQ(server.idle_timeout, 0.5);
    EXPECT_EQ(server.redis_timeout, 86400.0);
    // Hex floating-point for 1 times 2 to the power -3, or 0.125. That lies within the range, so
    // it is refused for its form alone.
    auto p = parse({"server", "--idle-timeout", "0x1p-3"});
    EXPECT_EQ(std::get<int>(p.result), 2);
    EXPECT_NE(p.err.find("'0x1p-3' is not a plain decimal number of seconds from 0.01 to 86400"),
              std::string::npos)
        << p.err;
}

// The usage shown belongs to the deepest command reached before the error: "obs peers" with a bad
// value shows the line for "velkor obs peers", while an unknown word or option at the start shows
// the top-level one. A missing value, as in "start --log-file", is handled like a bad one.
TEST(CommandLine, UsageErrorsShowTheUsageOfTheCommandBeingWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    };
    const Case cases[] = {
        {{"--port", "70000"}, "Usage: velkor [OPTIONS] [SUBCOMMAND]"},
        {{"--bogus"}, "Usage: velkor [OPTIONS] [SUBCOMMAND]"},
        {{"frobnicate"}, "Usage: velkor [OPTIONS] [SUBCOMMAND]"},
        {{"server", "--port", "x"}, "Usage: velkor server [OPTIONS]"},
        {{"start", "--wait", "abc"}, "Usage: velkor start [OPTIONS]"},
        {{"start", "--log-file"}, "Usage: velkor start [OPTIONS]"},
        {{"status", "--port", "1"}, "Usage: velkor status [OPTIONS]"},
        {{"stop", "--timeout", "inf"}, "Usage: velkor stop [OPTIONS]"},
        {{"stop", "--timeout"}, "Usage: velkor stop [OPTIONS]"},
        {{"obs", "peers", "--stale-ms", "-1"}, "Usage: velkor obs peers [OPTIONS]"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        EXPECT_EQ(std::get<int>(p.result), 2) << c.usage;
        // Errors leave standard output empty, so whatever reads it never gets a usage text.
        EXPECT_TRUE(p.out.empty()) << p.out;
        // The parser's message, then the usage line, then the pointer to the help.
        auto first_break = p.err.find('\n');
        // Has to stop the test: npos + 1 wraps round to 0, and the comparison below would then run
        // over the whole text.
        ASSERT_NE(first_break, std::string::npos) << p.err;
        // The message itself must not be empty. It also has to fit on one line, since everything
        // after the first break is compared in full.
        EXPECT_GT(first_break, 0u) << p.err;
        EXPECT_EQ(p.err.substr(first_break + 1),
                  c.usage + "\nrun with --help for more information.\n")
            << p.err;
    }
}

// Help and version go to standard output with status 0. The version line is compared whole, so a
// new version number has to be entered here too.
TEST(CommandLine, HelpAndVersionExitWithZero) {
    auto version = parse({"-V"});
    EXPECT_EQ(std::get<int>(version.result), 0);
    EXPECT_EQ(version.out, "velkor 0.1.0\n");
    EXPECT_EQ(exit_status({"--version"}), 0);

    auto help = parse({"--help"});
    EXPECT_EQ(std::get<int>(help.result), 0);
    // Only the presence of each text is checked, so layout and order may change. The server's own
    // options are listed in the top-level help because they can be used without a subcommand.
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
    // "WAIT" is the placeholder shown for the value of --wait.
    for (const char* text : {"Optional health-check host override",
                             "Optional health-check port override",
                             "Log file path",
                             "Seconds to wait for health check",
                             "WAIT"}) {
        EXPECT_NE(start.out.find(text), std::string::npos) << text;
    }
    auto links = parse({"obs", "links", "--help"});
    // The blank line between the two paragraphs of the description has to survive in the help
    // output.
    EXPECT_NE(links.out.find("Per-connection catalog (directed links between peers).\n\nv0 lists"),
              std::string::npos)
        << links.out;
    auto peers = parse({"obs", "peers", "--help"});
    // The last entry is the default of --stale-ms, so the help is checked to show it.
    for (const char* text : {"Per-peer breakdown table",
                             "Scope prefix (same as VELKOR_SCOPE on agents)",
                             "Snapshots older than this are marked stale (ms)",
                             "Output raw JSON instead of table",
                             "45000"}) {
        EXPECT_NE(peers.out.find(text), std::string::npos) << text;
    }
}

// Without causes the message stands alone, with no heading. Otherwise each cause takes a line of
// its own, indented by four spaces, in the order given, and the text has no line break at its end.
TEST(CommandError, CausesFollowABlankLine) {
    EXPECT_EQ((app::CommandError{"failed", {}}).render(), "failed");
    EXPECT_EQ((app::CommandError{"failed", {"disk full", "write error"}}).render(),
              "failed\n\nCaused by:\n    disk full\n    write error");
}

}  // namespace
}  // namespace velkor::cli
