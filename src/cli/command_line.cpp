/*
 * Turns the program's arguments into either one command with its filled options or an exit status
 * for the process to end with. Options are bound to local structs before parsing, so CLI11 writes
 * straight into them; validators vet or rewrite the text first. After parsing, the Sentinel
 * settings of the chosen command are checked as a whole, and only then is its struct copied into
 * the result. Help and version text goes to `out` with status 0, and usage errors go to `err` with
 * status 2.
 */
#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "cli/completion.hpp"

namespace velkor::cli {

namespace {

// VELKOR_VERSION has to be a string literal, since the two are joined as adjacent literals.
constexpr const char* kVersionText = "velkor " VELKOR_VERSION;
// Shown in the help only. The URL used when the option is absent is the initialiser in the
// argument struct, so the two must be changed together.
constexpr const char* kDefaultRedisUrl = "redis://127.0.0.1:6379";
constexpr unsigned kMaxThreads = 1024;

// Integers are plain decimal digits (an optional leading "+"): no hex, octal, sign or spaces.
// The value is handed on in canonical form, because CLI11 would read a leading 0 as octal and
// clamp a number beyond 64 bits instead of refusing it.
const CLI::Validator kDecimal(
    [](std::string& value) -> std::string {
        // "+007" ends up as "7" and "-1" is refused for its sign. The plus has to be removed here
        // because from_chars does not accept one.
        std::string_view digits = value;
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return "'" + value + "' is not a non-negative decimal integer";
        }
        std::uint64_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The text is all digits by now, so this catches overflow: 18446744073709551616 is one
        // beyond the largest 64-bit value. Narrower limits are not looked at here, and 70000
        // passes for a port at this step.
        if (ec != std::errc{} || end != digits.data() + digits.size()) {
            return "'" + value + "' is too large";
        }
        value = std::to_string(number);
        return {};
    },
    "");

// Seconds as plain decimal digits with an optional fraction ("5", "0.25", ".5"): no sign,
// exponent, hexadecimal float, "inf" or surrounding space, which `strtod` would all take.
std::optional<double> plain_seconds(const std::string& value) {
    // "5" has no point, so the whole part is "5" and the fraction empty; ".5" is the reverse.
    auto point = value.find('.');
    std::string_view whole = std::string_view(value).substr(0, point);
    std::string_view fraction =
        point == std::string::npos ? std::string_view() : std::string_view(value).substr(point + 1);
    // True for an empty part as well, which is why the test below separately refuses a value with
    // both parts empty, such as "." or an empty string. "1.2.3" fails because its fraction, "2.3",
    // still holds a point.
    auto digits_only = [](std::string_view d) {
        return d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if ((whole.empty() && fraction.empty()) || !digits_only(whole) || !digits_only(fraction)) {
        return std::nullopt;
    }
    return std::strtod(value.c_str(), nullptr);
}

// Unlike kPositiveSeconds this sets no bounds, so 0 is accepted for the options that use it,
// --wait and --timeout.
const CLI::Validator kSeconds(
    [](std::string& value) -> std::string {
        if (!plain_seconds(value)) {
            return "'" + value + "' is not a plain decimal number of seconds";
        }
        return {};
    },
    "");

// A time limit. Below 10 ms nothing could be answered in time and a connection's watchdog
// would wake for nothing; beyond a day, durations overflow.
const CLI::Validator kPositiveSeconds(
    [](std::string& value) -> std::string {
        auto seconds = plain_seconds(value);
        // Both limits are inclusive: 0.01 and 86400 pass, while 0.005 and 86401 do not. The null
        // test must come first, as the value is read after it.
        if (!seconds || *seconds < 0.01 || *seconds > 86400) {
            return "'" + value + "' is not a plain decimal number of seconds from 0.01 to 86400";
        }
        return {};
    },
    "");

// `links` shows a longer text in its own help than in the list of views.
class Formatter final : public CLI::Formatter {
public:
    // Keyed by the subcommand's address, so an entry can be added only once the subcommand exists.
    // An app without an entry gets CLI11's usual description.
    std::map<const CLI::App*, std::string> long_about;

    std::string make_description(const CLI::App* app) const override {
        auto it = long_about.find(app);
        if (it != long_about.end()) {
            return it->second + "\n";
        }
        return CLI::Formatter::make_description(app);
    }
};

// TLS settings for rediss:// URLs, named after the usual Redis client options, each also taken
// from the environment so that a background server and scripts need no long command lines.
void add_tls_options(CLI::App& app, redis::TlsOptions& tls) {
    // CLI11 reads the environment variable only when the option was not typed, so the command line
    // wins over it. The same holds for the other options with an envname.
    app.add_option("--redis-tls-ca-cert",
                   tls.ca_cert,
                   "CA certificates (PEM) that sign the Redis server's certificate, in place of "
                   "the system's trust store (rediss:// URLs)")
        ->type_name("FILE")
        ->envname(redis::kTlsCaCertEnv);
    app.add_option(
           "--redis-tls-cert", tls.cert, "Client certificate (PEM) for mutual TLS with Redis")
        ->type_name("FILE")
        ->envname(redis::kTlsCertEnv);
    app.add_option("--redis-tls-key", tls.key, "Private key (PEM) of the client certificate")
        ->type_name("FILE")
        ->envname(redis::kTlsKeyEnv);
    app.add_flag("--redis-tls-insecure",
                 tls.insecure,
                 "Do not verify the Redis server's certificate or host name (unsafe)")
        ->envname(redis::kTlsInsecureEnv);
}

// Sentinel discovery of the master. Checked as a whole once parsing is over (see
// `sentinel_usage_error`), as one option makes no sense without the other.
void add_sentinel_options(CLI::App& app, redis::SentinelSettings& sentinel) {
    app.add_option("--redis-sentinels",
                   sentinel.sentinels,
                   "Find the Redis master through these Sentinels, tried in order; the Redis "
                   "URL's host and port are then not used (its scheme, user, password and "
                   "database still are)")
        ->type_name("HOST:PORT[,HOST:PORT...]")
        ->envname(redis::kSentinelsEnv);
    app.add_option("--redis-sentinel-master",
                   sentinel.master,
                   "Name the Sentinels monitor the Redis master under")
        ->type_name("NAME")
        ->envname(redis::kSentinelMasterEnv);
    // Arguments of a running process can usually be read by other users through the process list,
    // which is why the help points to the environment variable.
    app.add_option("--redis-sentinel-password",
                   sentinel.password,
                   "Password of the Sentinels themselves (better given in " +
                       std::string(redis::kSentinelPasswordEnv) + ")")
        ->type_name("PASSWORD")
        ->envname(redis::kSentinelPasswordEnv);
}

// HTTPS and credentials for the API. Paths only: the files are read by the server (and again on
// SIGHUP), so no secret ever sits on a command line.
template <class Args>
void add_api_security_options(CLI::App& app, Args& args) {
    auto* cert =
        app.add_option("--tls-cert", args.tls_cert, "Serve HTTPS with this certificate chain (PEM)")
            ->type_name("FILE")
            ->envname("VELKOR_TLS_CERT");
    auto* key = app.add_option("--tls-key",
                               args.tls_key,
                               "Private key (PEM) of --tls-cert; refused when group or others "
                               "may read it")
                    ->type_name("FILE")
                    ->envname("VELKOR_TLS_KEY");
    // The two options require each other, so a certificate without its key, or a key alone, is a
    // usage error. The options below that need only the certificate thereby need the key too. Both
    // must have been added before they can be linked.
    cert->needs(key);
    key->needs(cert);
    app.add_option("--tls-client-ca",
                   args.tls_client_ca,
                   "Every route but GET / needs a client certificate signed by this CA (PEM)")
        ->type_name("FILE")
        ->envname("VELKOR_TLS_CLIENT_CA")
        ->needs(cert);
    app.add_option("--auth-token-file",
                   args.auth_token_file,
                   "Every route but GET / needs a bearer token from this file (one a line, "
                   "optionally name:token); refused when group or others may read it")
        ->type_name("FILE")
        ->envname("VELKOR_AUTH_TOKEN_FILE");
    app.add_flag("--metrics-tls",
                 args.metrics_tls,
                 "Serve the metrics listener over HTTPS with the API's certificate")
        ->needs(cert);
}

// A template because ServerArgs and StartArgs are unrelated types that share these field names; a
// new server option needs a field in both. The options keep references into `args`, which must
// therefore outlive the parse. The default_str texts are for the help alone and set nothing: with
// StartArgs the help shows 5 for --redis-timeout, yet the field stays empty unless the option is
// given.
template <class Args>
void add_server_options(CLI::App& app, Args& args) {
    app.add_option("--host", args.host, "Bind host for the HTTP server")
        ->type_name("HOST")
        ->default_str("0.0.0.0");
    app.add_option("--port", args.port, "Bind port for the HTTP server")
        ->type_name("PORT")
        ->default_str("3000")
        ->transform(kDecimal);
    app.add_option("--redis-url", args.redis_url, "Redis connection URL")
        ->type_name("REDIS_URL")
        ->default_str(kDefaultRedisUrl);
    app.add_option("--redis-timeout",
                   args.redis_timeout,
                   "Seconds allowed for connecting to Redis, for each reply and for the wait for "
                   "a connection")
        ->type_name("SECONDS")
        ->default_str("5")
        ->check(kPositiveSeconds);
    app.add_option("--request-timeout",
                   args.request_timeout,
                   "Seconds a request may take to arrive, from its first byte to its last")
        ->type_name("SECONDS")
        ->default_str("30")
        ->check(kPositiveSeconds);
    app.add_option("--idle-timeout",
                   args.idle_timeout,
                   "Seconds a keep-alive connection may wait for its next request")
        ->type_name("SECONDS")
        ->default_str("60")
        ->check(kPositiveSeconds);
    // There is no default_str here, and the field stays empty without the option, which is how the
    // absence of a metrics listener is expressed.
    app.add_option("--metrics-port",
                   args.metrics_port,
                   "Serve Prometheus metrics at GET /metrics on this port (off without it)")
        ->type_name("PORT")
        ->transform(kDecimal);
    app.add_option("--metrics-host", args.metrics_host, "Bind host for the metrics listener")
        ->type_name("HOST")
        ->default_str("127.0.0.1");
    // The transform runs ahead of the range check, so "010" has become "10" and counts as ten, not
    // as octal eight. The accepted range is 1 to kMaxThreads inclusive.
    app.add_option("--threads",
                   args.threads,
                   "Threads serving requests (default: one per processor but one)")
        ->type_name("N")
        ->transform(kDecimal)
        ->check(CLI::Range(1U, kMaxThreads).description(""));
    app.add_flag("--scan-listings",
                 args.scan_listings,
                 "Match listing patterns with SCAN, a page at a time, instead of one KEYS: Redis "
                 "serves nobody else while a KEYS runs, so over a large key space heartbeats "
                 "would wait for the whole scan")
        ->envname("VELKOR_SCAN_LISTINGS");
    // 0 is a valid value and the same as leaving the option out. The field is a plain unsigned in
    // both argument structs, so no "not given" state exists for it.
    app.add_option("--redis-replica-acks",
                   args.redis_replica_acks,
                   "Answer a change of registrations, regions, topologies, entities or a cleanup "
                   "200 only once this many Redis replicas have it (WAIT, within "
                   "--redis-timeout), 503 when fewer do; heartbeats never wait (default 0: off)")
        ->type_name("N")
        ->default_str("0")
        ->transform(kDecimal)
        ->envname("VELKOR_REDIS_REPLICA_ACKS");
    add_tls_options(app, args.redis_tls);
    add_sentinel_options(app, args.redis_sentinel);
    add_api_security_options(app, args);
}

// Called once for each view with the same `args`. Sharing one struct works because exactly one
// view may be chosen in a run.
void add_query_options(CLI::App& app, app::ObsQueryArgs& args) {
    app.add_option("--redis-url", args.redis_url, "Redis connection URL")
        ->type_name("REDIS_URL")
        ->default_str(kDefaultRedisUrl);
    add_tls_options(app, args.redis_tls);
    add_sentinel_options(app, args.redis_sentinel);
    app.add_option("--scope", args.scope, "Scope prefix (same as VELKOR_SCOPE on agents)")
        ->type_name("SCOPE");
    app.add_option("--stale-ms", args.stale_ms, "Snapshots older than this are marked stale (ms)")
        ->type_name("STALE_MS")
        ->default_str("45000")
        ->transform(kDecimal);
    app.add_flag("--json", args.json, "Output raw JSON instead of table");
}

constexpr const char* kLinksLongAbout =
    "Per-connection catalog (directed links between peers).\n"
    "\n"
    "v0 lists SRC/DST peer+NIC and STATE derived from each peer's reported `connections` list. "
    "BW / BYTES / PENDING / ERRORS are not yet accounted per connection \u2014 they render as `-` "
    "and will land in a follow-up PR that adds peer-pair dimensions to the C++ counters.";

// The subcommand the parser had reached when it stopped, and its name as typed
// ("velkor obs peers"), so that a usage error shows the usage of what the user was writing.
std::pair<const CLI::App*, std::string> innermost_command(const CLI::App& app) {
    // For "velkor obs peers" the walk goes from the root to `obs` to `peers`, and the name grows
    // by one word at each step. Taking the first parsed subcommand is enough, as no level allows
    // more than one. The returned pointer refers into `app` and is valid only as long as it.
    const CLI::App* current = &app;
    std::string name = app.get_name();
    for (;;) {
        auto parsed = current->get_subcommands();
        if (parsed.empty()) {
            return {current, name};
        }
        current = parsed.front();
        name += " " + current->get_name();
    }
}

}  // namespace

std::variant<app::Command, int> parse_command_line(int argc,
                                                   const char* const* argv,
                                                   std::ostream& out,
                                                   std::ostream& err) {
    CLI::App app{"Halvest control plane server", "velkor"};
    // Held here as well as by the parser, because the long text is added later and usage errors
    // call make_usage on it directly.
    auto formatter = std::make_shared<Formatter>();
    // Subcommands take over the formatter and the help flag from their parent when they are
    // created, so these must be set before the first add_subcommand.
    app.formatter(formatter);
    app.set_version_flag("-V,--version", kVersionText, "Print version");
    app.set_help_flag("-h,--help", "Print help");
    // None or one: with no subcommand the options typed at the top level run the server.
    app.require_subcommand(0, 1);

    // Options typed without a subcommand land in `top` and those after `server` in `server_args`.
    // They are separate structs, and the result carries only one of them.
    app::ServerArgs top;
    add_server_options(app, top);

    app::ServerArgs server_args;
    auto* server = app.add_subcommand("server", "Run Velkor server in the foreground");
    add_server_options(*server, server_args);

    app::StartArgs start_args;
    auto* start = app.add_subcommand("start", "Start Velkor server in the background");
    add_server_options(*start, start_args);
    start
        ->add_option("--health-host", start_args.health_host, "Optional health-check host override")
        ->type_name("HEALTH_HOST");
    start
        ->add_option("--health-port", start_args.health_port, "Optional health-check port override")
        ->type_name("HEALTH_PORT")
        ->transform(kDecimal);
    start->add_option("--log-file", start_args.log_file, "Log file path")->type_name("LOG_FILE");
    start
        ->add_option("--health-ca",
                     start_args.health_ca,
                     "CA (PEM) the HTTPS health check trusts (default: the server's --tls-cert)")
        ->type_name("FILE");
    start->add_option("--wait", start_args.wait, "Seconds to wait for health check")
        ->type_name("WAIT")
        ->default_str("8")
        ->check(kSeconds);

    app::StatusArgs status_args;
    auto* status = app.add_subcommand("status", "Show Velkor background server status");
    status->add_option("--address", status_args.address, "Server address for health check")
        ->type_name("ADDRESS");
    status
        ->add_option("--health-ca",
                     status_args.health_ca,
                     "CA (PEM) the HTTPS health check trusts (default: the server's --tls-cert)")
        ->type_name("FILE");

    app::StopArgs stop_args;
    auto* stop = app.add_subcommand("stop", "Stop Velkor background server");
    stop->add_option("--timeout", stop_args.timeout, "Graceful stop timeout in seconds")
        ->type_name("TIMEOUT")
        ->default_str("8")
        ->check(kSeconds);
    stop->add_flag("--force", stop_args.force, "Force kill if graceful stop times out");

    app::ObsArgs obs_args;
    auto* obs = app.add_subcommand("obs", "Query observability snapshots from Redis");
    // Exactly one view is needed, so a bare `obs` makes the parse fail and is answered by the
    // special case in the handler below.
    obs->require_subcommand(1);
    // Links a view's value to the subcommand made for it, so that after parsing the chosen value
    // can be found by asking which one was parsed. The pointer is filled in by the loop below and
    // belongs to `app`.
    struct View {
        app::ObsView view;
        const char* name;
        const char* about;
        CLI::App* app = nullptr;
    };
    View views[] = {
        {app::ObsView::Status,
         "status",
         "Cluster-wide summary (peers alive, total traffic, errors)"},
        {app::ObsView::Peers, "peers", "Per-peer breakdown table"},
        {app::ObsView::Nics, "nics", "Per-NIC breakdown table"},
        {app::ObsView::Links, "links", "Per-connection catalog (directed links between peers)"},
    };
    for (auto& v : views) {
        v.app = obs->add_subcommand(v.name, v.about);
        add_query_options(*v.app, obs_args.query);
    }
    // Index 3 is the `links` row, so reordering the table would attach this text to another view.
    formatter->long_about[views[3].app] = kLinksLongAbout;

    // Hidden (no group): it prints a script for the shell, it is not something to run the
    // service with.
    std::string completion_shell;
    auto* completion = app.add_subcommand("completion", "Print a shell completion script");
    completion->group("");
    completion->add_option("shell", completion_shell, "bash or zsh")
        ->required()
        ->check(CLI::IsMember(
            std::vector<std::string>(std::begin(kCompletionShells), std::end(kCompletionShells))));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The exit code test lets `obs --help` through to the next branch, since CLI11 reports
        // help as an exception with code 0.
        if (obs->parsed() && obs->get_subcommands().empty() && e.get_exit_code() != 0) {
            // `obs` without a view: its help, as a usage error.
            err << obs->help("velkor");
            return 2;
        }
        if (e.get_exit_code() == 0) {
            return app.exit(e, out, err);  // --help and --version
        }
        // For a mistake after "velkor obs peers" the usage line is that of `peers`, under its full
        // typed name. CLI11's own exit codes are not passed on; every usage error gives 2.
        auto [command, name] = innermost_command(app);
        err << e.what() << '\n'
            << formatter->make_usage(command, name) << "run with --help for more information.\n";
        return 2;
    }

    // Selects the settings of the command about to run, since each struct holds its own. `status`,
    // `stop` and `completion` have none and fall back to the top-level ones.
    const redis::SentinelSettings* sentinel = &top.redis_sentinel;
    if (server->parsed()) {
        sentinel = &server_args.redis_sentinel;
    } else if (start->parsed()) {
        sentinel = &start_args.redis_sentinel;
    } else if (obs->parsed()) {
        sentinel = &obs_args.query.redis_sentinel;
    }
    // Runs before any command is returned, so a caller that receives a command with Sentinel
    // options knows they passed this check. A failure looks like a parse error: message, usage and
    // status 2.
    if (auto checked = redis::check_sentinel_settings(*sentinel); !checked) {
        auto [command, name] = innermost_command(app);
        err << checked.error() << '\n'
            << formatter->make_usage(command, name) << "run with --help for more information.\n";
        return 2;
    }

    // Finished here with status 0, so the caller never sees a command for it. The shell name has
    // already been held against the list of known shells during parsing.
    if (completion->parsed()) {
        out << completion_script(app, completion_shell);
        return 0;
    }
    if (server->parsed()) {
        return app::Command{server_args};
    }
    if (start->parsed()) {
        return app::Command{start_args};
    }
    if (status->parsed()) {
        return app::Command{status_args};
    }
    if (stop->parsed()) {
        return app::Command{stop_args};
    }
    if (obs->parsed()) {
        // Parsing has already filled `query` through the chosen view's options, so only the view
        // itself is missing. Exactly one row matches, because `obs` demands one view.
        for (const auto& v : views) {
            if (v.app->parsed()) {
                obs_args.view = v.view;
            }
        }
        return app::Command{obs_args};
    }
    // Reached only when no subcommand was given, so plain "velkor --port 4000" yields the same
    // kind of command as "velkor server --port 4000".
    return app::Command{top};
}

}  // namespace velkor::cli
