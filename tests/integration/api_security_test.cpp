// The API's own protection: HTTPS, client certificates, bearer tokens and their reload on SIGHUP,
// against the real binary, real certificates made by openssl and a real redis-server on loopback.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/child_process.hpp"
#include "fixture.hpp"
#include "tls_fixture.hpp"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "Kq7vN2pXw9LmR4tYb8ZcH3jD";
// The same length, one byte changed.
constexpr std::string_view kNearToken = "Kq7vN2pXw9LmR4tYb8ZcH3jE";

// Waits until the log holds a line with `needle`.
bool wait_for_line(const Velkor& service, const std::string& needle) {
    // The service is another process that writes its log in its own time, so the log is polled;
    // the steady clock keeps the limit of 5 seconds free of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!service.log_lines(needle).empty()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The temporary stream closes at the end of its statement, so the text is in the file before the
// mode changes. The mode is set explicitly because a new file otherwise gets whatever the umask
// leaves, and the server judges secret files by their mode.
void write_private(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
// 0600 with read for group and others added is 0644, the mode that the refusal messages below
// quote.
constexpr auto kWorldReadable = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;

// An answer as curl saw it: status 0 when no HTTP answer came (the handshake failed or the
// connection closed).
struct CurlReply {
    int status = 0;
    std::string challenge;  // WWW-Authenticate
    std::string body;
};

// Runs the curl program and takes its output apart. The -w text comes after the body, so an output
// of "denied", a newline and "401 Bearer" becomes body "denied", status 401 and challenge
// "Bearer".
CurlReply curl(const std::string& url, const std::vector<std::string>& options) {
    std::vector<std::string> argv{
        "curl", "-s", "-m", "5", "-w", "\n%{http_code} %header{www-authenticate}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    auto run = cli::run_captured(argv);
    CurlReply reply;
    // A curl that could not be run looks like an answer that never came: status 0 and empty texts.
    if (!run) {
        return reply;
    }
    // The last newline is the one that -w writes, so newlines inside the body stay in the body.
    // With no output at all, rfind gives npos, npos + 1 wraps to 0, and both parts are empty.
    auto last = run->out.rfind('\n');
    reply.body = run->out.substr(0, last);
    std::string tail = run->out.substr(last + 1);
    // atoi stops at the space after the code, and "000", which curl prints when it got no HTTP
    // answer, becomes 0.
    reply.status = std::atoi(tail.c_str());
    if (auto space = tail.find(' '); space != std::string::npos) {
        reply.challenge = tail.substr(space + 1);
    }
    return reply;
}

// Each level adds to the one before: ClientCa is HTTPS as in Server, with client certificates
// checked as well.
enum class Tls { None, Server, ClientCa };

struct Settings {
    Tls tls;
    bool tokens;
};

// Google Test allows only letters, digits and underscores in a parameter's name and needs each
// name to be different: ClientCa with tokens gives "mtls_tokens".
std::string name_of(const Settings& s) {
    std::string name = s.tls == Tls::None ? "plain" : s.tls == Tls::Server ? "tls" : "mtls";
    return name + (s.tokens ? "_tokens" : "_open");
}

// The certificates and the token file are made once for a suite and shared by its tests through
// static members. A test that needs to change one of these files or its mode works on a copy in
// its own directory.
class SecurityFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        certs_ = std::make_unique<TestCertificates>(dir_->path());
        // The server refuses a key file that group or others can read, so the shared key must be
        // 0600 for the tests that expect a start.
        fs::permissions(certs_->server_key, kOwnerOnly);
        // The file mixes the forms a token file may hold: a comment, an empty line, a token with a
        // name ("ci") and a token without one, indented and followed by spaces. The name is what
        // the log is later expected to show.
        write_private(dir_->path() / "tokens",
                      "# deploy tools\n\nci:" + std::string(kToken) + "\n  other-token-value  \n",
                      kOwnerOnly);
    }
    // The certificates lie inside the directory, so they are released before it.
    static void TearDownTestSuite() {
        certs_.reset();
        dir_.reset();
    }

    std::vector<std::string> server_args(const Settings& s) const {
        std::vector<std::string> args;
        // ClientCa comes through here too, since its CA option is added to the server's own
        // certificate and key and does not replace them.
        if (s.tls != Tls::None) {
            args = {"--tls-cert", certs_->server_cert, "--tls-key", certs_->server_key};
        }
        if (s.tls == Tls::ClientCa) {
            args.insert(args.end(), {"--tls-client-ca", certs_->ca_cert});
        }
        if (s.tokens) {
            args.insert(args.end(), {"--auth-token-file", (dir_->path() / "tokens").string()});
        }
        return args;
    }

    // curl options for a request with the given client certificate (none when empty) and token.
    std::vector<std::string> options(const fs::path& cert,
                                     const fs::path& key,
                                     std::string_view token) const {
        // The CA is passed for plain HTTP as well, where curl has no use for it, so one function
        // serves each setting.
        std::vector<std::string> o{"--cacert", certs_->ca_cert};
        if (!cert.empty()) {
            o.insert(o.end(), {"--cert", cert.string(), "--key", key.string()});
        }
        if (!token.empty()) {
            o.insert(o.end(), {"-H", "Authorization: Bearer " + std::string(token)});
        }
        return o;
    }

    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<TestCertificates> certs_;
};

std::unique_ptr<TempDir> SecurityFiles::dir_;
std::unique_ptr<TestCertificates> SecurityFiles::certs_;

class ApiAccess : public SecurityFiles, public ::testing::WithParamInterface<Settings> {};

// Runs the same requests against each combination of TLS and tokens. The order matters: the
// refused writes come first and Redis must still be empty after them, and only then is the one
// accepted write sent.
TEST_P(ApiAccess, RightCredentialsInWrongOnesRefusedAndNothingWritten) {
    const Settings s = GetParam();
    // Locals are destroyed in reverse order, so the service ends before the Redis it uses, and the
    // directory both write to goes last.
    TempDir run_dir;
    RedisServer redis(run_dir.path());
    RedisClient store(redis.port());
    Velkor service(run_dir.path(), redis.url(), server_args(s));
    const std::string base = std::string(s.tls == Tls::None ? "http" : "https") +
                             "://127.0.0.1:" + std::to_string(service.port());
    // The port answers only once the server listens; a request sent earlier would give status 0
    // and look like a refusal.
    ASSERT_TRUE(wait_for_line(service, "listening on")) << service.log();

    // An empty path makes `options` leave the certificate out, and an empty token does the same
    // for the header, so the good credentials hold just what this setting asks for.
    const fs::path good_cert = s.tls == Tls::ClientCa ? certs_->client_cert : fs::path();
    const fs::path good_key = s.tls == Tls::ClientCa ? certs_->client_key : fs::path();
    const std::string_view good_token = s.tokens ? kToken : std::string_view();
    const std::vector<std::string> write{
        "-H",
        "Content-Type: application/json",
        "-d",
        R"({"entity_type":"engine","entity_id":"e1","kind":"k","scope":"sec"})"};
    // The options are taken by value, so adding the body does not change the caller's list. The -d
    // option is what makes curl send a POST.
    auto post = [&](std::vector<std::string> o) {
        o.insert(o.end(), write.begin(), write.end());
        return curl(base + "/register", o);
    };

    // GET / needs nothing, whatever is configured.
    EXPECT_EQ(curl(base + "/", options({}, {}, {})).status, 200);

    struct Refusal {
        const char* what;
        std::vector<std::string> options;
        int status;
    };
    // Without tokens and without a client CA nothing can be refused: the list stays empty and the
    // loop below does nothing.
    std::vector<Refusal> refusals;
    if (s.tokens) {
        refusals.push_back({"no token", options(good_cert, good_key, {}), 401});
        refusals.push_back({"a wrong token", options(good_cert, good_key, "nope"), 401});
        refusals.push_back({"one byte changed", options(good_cert, good_key, kNearToken), 401});
    }
    // The two cases fail at different layers. A client without a certificate completes the
    // handshake, as GET / needs none, and gets an HTTP 401; a certificate from a foreign CA breaks
    // the handshake, so no HTTP status exists.
    if (s.tls == Tls::ClientCa) {
        refusals.push_back({"no client certificate", options({}, {}, good_token), 401});
        refusals.push_back(
            {"a certificate of another CA",
             options(certs_->other_client_cert, certs_->other_client_key, good_token),
             0});
    }
    for (const auto& r : refusals) {
        auto reply = post(r.options);
        EXPECT_EQ(reply.status, r.status) << r.what << ": " << reply.body;
        // A failed handshake has neither body nor headers, so these checks apply only to a real
        // HTTP answer.
        if (r.status == 401) {
            EXPECT_NE(reply.body.find(R"("status":"error")"), std::string::npos) << r.what;
            // The challenge depends on the configuration, not on what was missing: with tokens on,
            // a request that lacks only its client certificate is still told "Bearer", and with
            // client certificates alone there is no such header.
            EXPECT_EQ(reply.challenge, s.tokens ? "Bearer" : "") << r.what;
        }
    }
    EXPECT_TRUE(store.keys("*").empty()) << "a refused request wrote to Redis";

    auto accepted = post(options(good_cert, good_key, good_token));
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    // Shows that this request does write keys when it is let in, without which the empty store
    // above would prove nothing.
    EXPECT_FALSE(store.keys("*").empty());

    // The token never reaches the log, not even a near miss.
    EXPECT_TRUE(service.log_lines(std::string(kToken)).empty()) << service.log();
    EXPECT_TRUE(service.log_lines(std::string(kNearToken)).empty()) << service.log();
    // An accepted request is logged by who sent it: the common name of the client certificate and
    // the name before the colon in the token file.
    if (s.tokens && s.tls == Tls::ClientCa) {
        EXPECT_FALSE(service.log_lines("client_cn=velkor test client token_name=ci").empty())
            << service.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Settings,
                         ApiAccess,
                         ::testing::Values(Settings{Tls::None, false},
                                           Settings{Tls::None, true},
                                           Settings{Tls::Server, false},
                                           Settings{Tls::Server, true},
                                           Settings{Tls::ClientCa, false},
                                           Settings{Tls::ClientCa, true}),
                         [](const auto& info) { return name_of(info.param); });

// Sends plain HTTP to the HTTPS port, then reads the count of failed handshakes from the metrics
// port, which itself speaks HTTPS here.
TEST_F(SecurityFiles, PlainHttpOnTheTlsPortIsClosedAtOnceAndCountedOnTheHttpsMetricsPort) {
    TempDir run_dir;
    RedisServer redis(run_dir.path());
    // Picked before the start because the test has to know the port it will scrape.
    const int metrics_port = free_port();
    auto args = server_args({Tls::Server, false});
    args.insert(args.end(), {"--metrics-port", std::to_string(metrics_port), "--metrics-tls"});
    Velkor service(run_dir.path(), redis.url(), args);
    ASSERT_TRUE(wait_for_line(service, "listening on")) << service.log();
    auto started = std::chrono::steady_clock::now();
    auto answer = raw_exchange(service.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The limit separates a connection closed at once from one that is held until some longer
    // time-out runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);

    const std::string metrics = "127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
    auto scrape = curl("https://" + metrics, {"--cacert", certs_->ca_cert});
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("velkor_http_tls_handshake_failures_total 1"), std::string::npos)
        << scrape.body;
    // Plain HTTP to the metrics port must fail as well. It comes after the scrape, so it cannot
    // disturb the count read there.
    EXPECT_EQ(curl("http://" + metrics, {}).status, 0);
}

// Starts the server with one faulty file or option at a time and expects a failing exit code
// together with the message that names the cause.
TEST_F(SecurityFiles, SecretFilesOthersCanReadAreRefusedAtStartUp) {
    TempDir run_dir;
    // A copy is given the readable mode, so the shared key stays at 0600 for the other tests.
    auto key = run_dir.path() / "server.key";
    fs::copy_file(certs_->server_key, key);
    fs::permissions(key, kWorldReadable);
    auto tokens = run_dir.path() / "tokens";
    write_private(tokens, "t0ken\n", kWorldReadable);
    auto empty = run_dir.path() / "empty-tokens";
    // The mode is right and only the content is lacking, so this case gets past the check of the
    // mode and fails for having no token.
    write_private(empty, "# nothing yet\n\n", kOwnerOnly);

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--tls-cert", certs_->server_cert, "--tls-key", key},
         "Error: key file " + key.string() +
             " is readable by group or others (mode 0644); chmod 600 it"},
        {{"--auth-token-file", tokens},
         "Error: token file " + tokens.string() +
             " is readable by group or others (mode 0644); chmod 600 it"},
        {{"--auth-token-file", empty}, "it holds no token"},
        {{"--tls-cert", certs_->server_cert}, "--tls-cert requires --tls-key"},
    };
    for (const auto& c : cases) {
        // No Redis is running for these cases, so the expected message has to come from the check
        // of the files and options, not from a failed connection.
        std::vector<std::string> argv{"server", "--host", "127.0.0.1", "--port", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = run_velkor(argv, {{"NO_COLOR", "1"}});
        EXPECT_NE(result.exit_code, 0) << c.error;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
}

// systemd hands a service its credentials as files of mode 0400 with read granted to the service's
// user by an ACL, which makes the mode read 0440: such a key is private, and accepted.
TEST_F(SecurityFiles, AKeyOnlyANamedUserMayReadIsAccepted) {
    TempDir run_dir;
    RedisServer redis(run_dir.path());
    auto key = run_dir.path() / "tls.key";
    fs::copy_file(certs_->server_key, key);
    fs::permissions(key, fs::perms::owner_read);
    // user::r, user:65534:r, group::-, mask::r, other::-
    const unsigned char acl[] = {2, 0,   0,   0,   1,   0,   4,  0, 255, 255, 255, 255, 2,   0,  4,
                                 0, 254, 255, 0,   0,   4,   0,  0, 0,   255, 255, 255, 255, 16, 0,
                                 4, 0,   255, 255, 255, 255, 32, 0, 0,   0,   255, 255, 255, 255};
    // The call fails on a file system without ACL support, where the case cannot be built, so the
    // test is skipped and not failed.
    if (::setxattr(key.c_str(), "system.posix_acl_access", acl, sizeof(acl), 0) != 0) {
        GTEST_SKIP() << "this file system keeps no ACLs";
    }
    // With an ACL, the group bits of the mode show the ACL's mask. This confirms that the key now
    // looks group-readable, which is the situation under test.
    ASSERT_EQ(fs::status(key).permissions() & fs::perms::group_read, fs::perms::group_read);
    Velkor service(run_dir.path(),
                   redis.url(),
                   {"--tls-cert", certs_->server_cert.string(), "--tls-key", key.string()});
    EXPECT_TRUE(wait_for_line(service, "listening on")) << service.log();
}

// A TLS client that keeps its connection: which certificate the server showed, and requests
// one after another on the same connection.
class KeptTlsConnection {
public:
    // Connects and completes the handshake, or throws. The server's certificate must be signed by
    // `ca`, but its name is not compared with the address, so a certificate for "renewed" is
    // accepted on 127.0.0.1.
    KeptTlsConnection(int port, const fs::path& ca) : context_(ssl::context::tls_client) {
        context_.load_verify_file(ca.string());
        context_.set_verify_mode(ssl::verify_peer);
        // The stream is made after the verify mode is set, because a new SSL object takes its mode
        // from the context at that moment.
        stream_ = std::make_unique<ssl::stream<net::ip::tcp::socket>>(io_, context_);
        stream_->next_layer().connect(
            {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        stream_->handshake(ssl::stream_base::client);
    }

    std::string server_cn() {
        // A get0 function lends its pointer: the certificate belongs to the connection and must
        // not be freed here.
        X509* cert = SSL_get0_peer_certificate(stream_->native_handle());
        std::array<char, 256> cn{};
        X509_NAME_get_text_by_NID(
            X509_get_subject_name(cert), NID_commonName, cn.data(), static_cast<int>(cn.size()));
        return cn.data();
    }

    int get_root() {
        // Version 11 means HTTP/1.1, where a connection stays open unless one side says otherwise,
        // so the next call can use it again.
        bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/", 11};
        req.set(bhttp::field::host, "127.0.0.1");
        bhttp::write(*stream_, req);
        // The buffer can be local because each call reads one whole response before another
        // request is sent, so no bytes of a later answer are in it.
        boost::beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(*stream_, buffer, res);
        return static_cast<int>(res.result_int());
    }

private:
    // The stream uses both the I/O context and the TLS context, so it is declared last and
    // destroyed first.
    net::io_context io_;
    ssl::context context_;
    std::unique_ptr<ssl::stream<net::ip::tcp::socket>> stream_;
};

// Follows one connection opened before the reload and new ones opened after it: only the new ones
// may see the new certificate, and a reload that fails must change nothing.
TEST_F(SecurityFiles, SighupSwapsTheCertificateForNewConnectionsAndKeepsABrokenKeyOut) {
    TempDir run_dir;
    RedisServer redis(run_dir.path());
    // The test writes over these files, so the server gets copies and the shared certificate stays
    // as it was.
    auto cert = run_dir.path() / "api.crt";
    auto key = run_dir.path() / "api.key";
    fs::copy_file(certs_->server_cert, cert);
    fs::copy_file(certs_->server_key, key);
    Velkor service(
        run_dir.path(), redis.url(), {"--tls-cert", cert.string(), "--tls-key", key.string()});
    ASSERT_TRUE(wait_for_line(service, "listening on")) << service.log();

    KeptTlsConnection kept(service.port(), certs_->ca_cert);
    EXPECT_EQ(kept.server_cn(), "localhost");
    ASSERT_EQ(kept.get_root(), 200);

    // A renewed certificate from the same CA, written over the files the server was given.
    make_server_certificate(dir_->path(), "renewed", "/CN=renewed", "ca");
    fs::copy_file(dir_->path() / "renewed.crt", cert, fs::copy_options::overwrite_existing);
    fs::copy_file(dir_->path() / "renewed.key", key, fs::copy_options::overwrite_existing);
    // The key is brought to 0600 before the signal, since the server reads the files again when
    // the signal arrives.
    fs::permissions(key, kOwnerOnly);
    service.process().kill(SIGHUP);
    // A signal returns before it has been handled. Only after this line is in the log is a new
    // connection sure to meet the new certificate.
    ASSERT_TRUE(wait_for_line(service, "Received SIGHUP: reloaded the TLS certificate and key"))
        << service.log();
    EXPECT_EQ(KeptTlsConnection(service.port(), certs_->ca_cert).server_cn(), "renewed");
    EXPECT_EQ(kept.get_root(), 200) << "the open connection ended with the reload";

    // A broken key: logged with its file and reason, and the renewed certificate stays.
    write_private(key, "not a key\n", kOwnerOnly);
    service.process().kill(SIGHUP);
    ASSERT_TRUE(wait_for_line(service, "kept the previous TLS files")) << service.log();
    // Exactly one error line also shows that the first, successful reload logged none.
    auto errors = service.log_lines("ERROR");
    ASSERT_EQ(errors.size(), 1U) << service.log();
    EXPECT_NE(errors[0].find("cannot load the key file " + key.string()), std::string::npos)
        << errors[0];
    KeptTlsConnection after(service.port(), certs_->ca_cert);
    EXPECT_EQ(after.server_cn(), "renewed");
    EXPECT_EQ(after.get_root(), 200);
}

TEST(ApiSecurity, SighupWithNothingToReloadKeepsServing) {
    TempDir dir;
    RedisServer redis(dir.path());
    Velkor service(dir.path(), redis.url());
    ASSERT_TRUE(service.wait_ready()) << service.log();
    service.process().kill(SIGHUP);
    ASSERT_TRUE(wait_for_line(service, "Received SIGHUP: nothing reloaded")) << service.log();
    // Unhandled, SIGHUP ends a process, so a server that still runs has handled the signal even
    // with no files to read again.
    EXPECT_TRUE(service.process().running());
    EXPECT_EQ(http_request(service.port(), "GET", "/").status, 200);
}

}  // namespace
}  // namespace velkor::testing
