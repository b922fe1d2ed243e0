// TLS towards Redis against a real redis-server with a TLS port and certificates made by openssl:
// the context and handshake on their own, then the service and the command line over rediss://.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <ranges>
#include <string_view>

#include "redis/tls_context.hpp"
#include "tls_fixture.hpp"

namespace velkor::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The suite's certificates and servers, made once: openssl and redis-server take a while.
class RedisTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        certs_ = std::make_unique<TestCertificates>(dir_->path());
        open_ = std::make_unique<TlsRedisServer>(dir_->path(), *certs_, false);
        mutual_ = std::make_unique<TlsRedisServer>(dir_->path(), *certs_, true);
    }
    static void TearDownTestSuite() {
        mutual_.reset();
        open_.reset();
        certs_.reset();
        dir_.reset();
    }

    static redis::TlsOptions trusting(const std::filesystem::path& ca) {
        redis::TlsOptions options;
        options.ca_cert = ca.string();
        return options;
    }
    static redis::TlsOptions with_client_cert(redis::TlsOptions options) {
        options.cert = certs_->client_cert.string();
        options.key = certs_->client_key.string();
        return options;
    }

    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<TestCertificates> certs_;
    static std::unique_ptr<TlsRedisServer> open_;
    static std::unique_ptr<TlsRedisServer> mutual_;
};

std::unique_ptr<TempDir> RedisTlsTest::dir_;
std::unique_ptr<TestCertificates> RedisTlsTest::certs_;
std::unique_ptr<TlsRedisServer> RedisTlsTest::open_;
std::unique_ptr<TlsRedisServer> RedisTlsTest::mutual_;

// Connects to `address`, shakes hands naming `host`, sends PING: the reply's first line, or the
// reason it failed.
std::string ping_over_tls(const redis::TlsOptions& options,
                          const std::string& address,
                          const std::string& host,
                          int port) {
    auto ctx = redis::make_tls_context(options);
    if (!ctx) {
        return ctx.error().message;
    }
    asio::io_context io;
    auto run = [&]() -> asio::awaitable<std::string> {
        constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
        redis::TlsSocket stream(io, **ctx);
        tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
        auto [cec] = co_await stream.next_layer().async_connect(endpoint, kTuple);
        if (cec) {
            co_return "connect: " + cec.message();
        }
        if (auto failed = co_await redis::tls_handshake(stream, host)) {
            co_return failed.message();
        }
        std::string ping = "*1\r\n$4\r\nPING\r\n";
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(ping), kTuple);
        if (wec) {
            co_return redis::describe_tls_failure(stream, wec);
        }
        char reply[64];
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(reply), kTuple);
        if (rec) {
            co_return redis::describe_tls_failure(stream, rec);
        }
        co_return std::string(reply, n);
    };
    auto result = asio::co_spawn(io, run(), asio::use_future);
    io.run_for(std::chrono::seconds(10));
    return result.get();
}

TEST_F(RedisTlsTest, ServerCertificateVerifiedAgainstTheNameOrAddress) {
    struct Case {
        redis::TlsOptions options;
        std::string address;
        std::string host;
        std::string expected;
    };
    redis::TlsOptions insecure;
    insecure.insecure = true;
    const Case cases[] = {
        {trusting(certs_->ca_cert), "127.0.0.1", "127.0.0.1", "+PONG\r\n"},
        {trusting(certs_->ca_cert), "127.0.0.1", "localhost", "+PONG\r\n"},
        // A CA that did not sign the server, and the system's store, which knows neither. (The
        // server sends its chain up to the root, so the root is what is found untrusted.)
        {trusting(certs_->other_ca_cert),
         "127.0.0.1",
         "127.0.0.1",
         "certificate verify failed: self-signed certificate in certificate chain"},
        {redis::TlsOptions{},
         "127.0.0.1",
         "localhost",
         "certificate verify failed: self-signed certificate in certificate chain"},
        // The right CA, but an address or name the certificate does not list.
        {trusting(certs_->ca_cert),
         "127.0.0.2",
         "127.0.0.2",
         "certificate verify failed: IP address mismatch"},
        {trusting(certs_->ca_cert),
         "127.0.0.1",
         "redis.localhost",
         "certificate verify failed: hostname mismatch"},
        // Verification off: any certificate and any name.
        {insecure, "127.0.0.2", "127.0.0.2", "+PONG\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ping_over_tls(c.options, c.address, c.host, open_->port()), c.expected)
            << c.address << " as " << c.host;
    }
}

TEST_F(RedisTlsTest, MutualTlsNeedsTheClientCertificate) {
    EXPECT_EQ(
        ping_over_tls(
            with_client_cert(trusting(certs_->ca_cert)), "127.0.0.1", "127.0.0.1", mutual_->port()),
        "+PONG\r\n");
    // With TLS 1.3 the server's refusal arrives after the client's handshake is done: as its
    // alert, or, when the server's close overtakes the alert, as a reset.
    auto refused =
        ping_over_tls(trusting(certs_->ca_cert), "127.0.0.1", "127.0.0.1", mutual_->port());
    EXPECT_TRUE(refused.find("certificate required") != std::string::npos ||
                refused.find("Connection reset by peer") != std::string::npos)
        << refused;
}

TEST_F(RedisTlsTest, UnusableSettingsFailBeforeAnyConnection) {
    struct Case {
        redis::TlsOptions options;
        std::string expected_start;
    };
    auto missing_key = trusting(certs_->ca_cert);
    missing_key.cert = certs_->client_cert.string();
    auto wrong_key = with_client_cert(trusting(certs_->ca_cert));
    wrong_key.key = certs_->server_key.string();
    const Case cases[] = {
        {trusting(dir_->path() / "absent.crt"), "TLS setup: cannot load the CA file "},
        {trusting(certs_->client_key), "TLS setup: cannot load the CA file "},
        {missing_key, "TLS setup: a client certificate needs its private key"},
        {wrong_key, "TLS setup: cannot load the private key "},
    };
    for (const auto& c : cases) {
        auto ctx = redis::make_tls_context(c.options);
        ASSERT_FALSE(ctx) << c.expected_start;
        EXPECT_EQ(ctx.error().message.rfind(c.expected_start, 0), 0u) << ctx.error().message;
    }
}

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The TLS settings of a service, through the variables that `start` hands on too.
Env tls_env(const TestCertificates& certs, bool client_cert) {
    Env env{{redis::kTlsCaCertEnv, certs.ca_cert.string()},
            {redis::kTlsCertEnv, std::nullopt},
            {redis::kTlsKeyEnv, std::nullopt},
            {redis::kTlsInsecureEnv, std::nullopt}};
    if (client_cert) {
        env[1].second = certs.client_cert.string();
        env[2].second = certs.client_key.string();
    }
    return env;
}

TEST_F(RedisTlsTest, ServiceRegistersAndBeatsOverMutualTls) {
    auto env = tls_env(*certs_, true);
    // Each request below comes on a connection of its own: they land on both request threads,
    // and the listing on the bulk thread, each with TLS connections of its own.
    Velkor service(dir_->path(), mutual_->url(), {"--threads", "2"}, env);
    ASSERT_TRUE(service.wait_ready()) << service.log();

    auto reply = post_json(service.port(),
                           "/start_peer_agent",
                           R"({"alias":"tls-a","address":"127.0.0.1","scope":"tls"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(R"("redis_address":")" + mutual_->url() + R"(")"), std::string::npos)
        << reply.body;
    EXPECT_EQ(mutual_->cli({"HGET", "tls:agent:tls-a", "addr"}), "127.0.0.1\n");
    mutual_->cli({"EXPIRE", "tls:agent:tls-a", "5"});
    reply = post_json(service.port(),
                      "/heartbeat",
                      R"({"entity_type":"agent","entity_id":"tls-a","scope":"tls"})");
    EXPECT_NE(reply.body.find(R"("status":"ok")"), std::string::npos) << reply.body;
    EXPECT_GT(std::stoi(mutual_->cli({"TTL", "tls:agent:tls-a"})), 55);
    reply = post_json(service.port(), "/query", R"({"scope":"tls"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(R"("name":"tls-a")"), std::string::npos) << reply.body;
}

TEST_F(RedisTlsTest, AclUserAndPasswordOverTls) {
    open_->cli({"ACL", "SETUSER", "velkor-app", "on", ">s3cret-pw", "~*", "&*", "+@all"});
    // By name this time: the certificate's DNS name is checked and sent as SNI.
    auto url = "rediss://velkor-app:s3cret-pw@localhost:" + std::to_string(open_->port()) + "/3";
    Velkor service(dir_->path(), url, {}, tls_env(*certs_, false));
    ASSERT_TRUE(service.wait_ready()) << service.log();
    auto reply = post_json(service.port(),
                           "/start_peer_agent",
                           R"({"alias":"acl-a","address":"127.0.0.1","scope":"acl"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(open_->cli({"-n", "3", "EXISTS", "acl:agent:acl-a"}), "1\n");
    EXPECT_EQ(open_->cli({"-n", "0", "EXISTS", "acl:agent:acl-a"}), "0\n");
    EXPECT_EQ(service.log().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(service.log_lines("Using Redis URL: rediss://velkor-app:***@localhost:").size(), 1u)
        << service.log();

    auto wrong = "rediss://velkor-app:wrong@localhost:" + std::to_string(open_->port());
    Velkor refused(dir_->path(), wrong, {}, tls_env(*certs_, false));
    EXPECT_EQ(refused.process().wait_exit(std::chrono::seconds(10)), 1);
    EXPECT_NE(refused.log().find("WRONGPASS"), std::string::npos) << refused.log();
}

TEST_F(RedisTlsTest, ServiceRefusesAnUnverifiedServerWithTheCause) {
    struct Case {
        std::string url;
        Env env;
        std::string cause;
    };
    auto other_ca = tls_env(*certs_, false);
    other_ca[0].second = certs_->other_ca_cert.string();
    auto system_store = tls_env(*certs_, false);
    system_store[0].second = std::nullopt;
    const Case cases[] = {
        {open_->url(),
         other_ca,
         "certificate verify failed: self-signed certificate in certificate chain"},
        {open_->url(),
         system_store,
         "certificate verify failed: self-signed certificate in certificate chain"},
        {open_->url("127.0.0.2"),
         tls_env(*certs_, false),
         "certificate verify failed: IP address mismatch"},
        // The server's alert, or the reset that overtakes it on a busy machine.
        {mutual_->url(), tls_env(*certs_, false), "certificate required|Connection reset by peer"},
        // A plain client at a TLS port: the server hangs up at the first command.
        {"redis://127.0.0.1:" + std::to_string(open_->port()),
         tls_env(*certs_, false),
         "Failed to ping Redis at redis://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        Velkor service(dir_->path(), c.url, {"--redis-timeout", "3"}, c.env);
        EXPECT_EQ(service.process().wait_exit(std::chrono::seconds(15)), 1) << c.url;
        // Refused in the handshake, or (TLS 1.3, client certificate) at the first reply.
        auto failed = service.log_lines("Failed to ");
        ASSERT_EQ(failed.size(), 1u) << service.log();
        bool named = false;
        for (const auto& words : std::views::split(c.cause, '|')) {
            named = named || failed[0].find(std::string_view(words.begin(), words.end())) !=
                                 std::string::npos;
        }
        EXPECT_TRUE(named) << failed[0];
    }
}

// The console reads over TLS with the same options, and a server it cannot verify is refused
// with the cause and without the password.
TEST_F(RedisTlsTest, ConsoleReadsOverTlsAndRefusesAnUnverifiedServer) {
    mutual_->cli({"SET", "tlsobs:obs:peer:n1", R"({"peer_id":"n1","reported_at_ms":1})"});
    auto url = mutual_->url();
    auto read = run_velkor({"obs", "peers", "--json", "--redis-url", url, "--scope", "tlsobs"},
                           tls_env(*certs_, true));
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_NE(read.out.find(R"("peer_id": "n1")"), std::string::npos) << read.out;

    auto refused_url = "rediss://:pw@127.0.0.1:" + std::to_string(open_->port());
    Env untrusted{{redis::kTlsCaCertEnv, certs_->other_ca_cert.string()},
                  {redis::kTlsCertEnv, std::nullopt},
                  {redis::kTlsKeyEnv, std::nullopt},
                  {redis::kTlsInsecureEnv, std::nullopt}};
    auto refused = run_velkor({"obs", "status", "--redis-url", refused_url}, untrusted);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("certificate verify failed"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(":pw@"), std::string::npos) << refused.err;
}

TEST_F(RedisTlsTest, InsecureModeSkipsVerificationAndSaysSo) {
    Env env{{redis::kTlsCaCertEnv, std::nullopt}, {redis::kTlsInsecureEnv, "1"}};
    Velkor service(dir_->path(), open_->url("127.0.0.2"), {}, env);
    ASSERT_TRUE(service.wait_ready()) << service.log();
    auto warned = service.log_lines("TLS certificate verification for Redis is off");
    ASSERT_EQ(warned.size(), 1u) << service.log();
    EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
}

}  // namespace
}  // namespace velkor::testing
