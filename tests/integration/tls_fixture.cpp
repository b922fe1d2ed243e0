/*
 * Builds the TLS side of the tests from command-line tools: openssl writes keys and certificates
 * into a directory, redis-server starts with them, and redis-cli talks to that server. Order
 * matters: a CA has to exist before anything it signs, and the certificate files before the server
 * that is given their paths. The server object keeps a reference to the certificate paths and uses
 * them again for each redis-cli call. A failed command ends in std::runtime_error, so a broken
 * setup stops the test there instead of surfacing later as a puzzling TLS error.
 */
#include "tls_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "cli/child_process.hpp"

namespace velkor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A command that could not be run and one that exited with a failure are treated alike. The
// exception carries the command line, not what the command printed.
void run_or_throw(const std::vector<std::string>& argv) {
    auto result = cli::run_captured(argv);
    if (!result || !result->succeeded()) {
        std::string line;
        for (const auto& a : argv) {
            line += a + " ";
        }
        throw std::runtime_error("failed: " + line);
    }
}

void write_text(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next openssl command reads the complete file.
    std::ofstream(path) << text;
}

// P-256 keys: quick to make, and accepted by every TLS 1.2 and 1.3 peer.
std::vector<std::string> new_key(const fs::path& key) {
    // With -nodes the key is written unencrypted, so no later command stops to ask for a
    // passphrase.
    return {"-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            key.string()};
}

// req -x509 makes the key and the self-signed certificate in one command, as name.key and
// name.crt. make_signed finds a CA by these two file names.
void make_ca(const fs::path& dir, const std::string& name, const std::string& subject) {
    std::vector<std::string> argv{"openssl", "req", "-x509"};
    for (auto& a : new_key(dir / (name + ".key"))) {
        argv.push_back(a);
    }
    // The braced list needs a single element type, const char*, which is why subject goes in as
    // c_str(). The last item, -out, takes its value from the push_back after the loop.
    for (std::string a : {"-days", "2", "-subj", subject.c_str(), "-out"}) {
        argv.push_back(a);
    }
    argv.push_back((dir / (name + ".crt")).string());
    run_or_throw(argv);
}

// Works in two steps: a new key with a signing request, then a certificate issued from that
// request by the CA. The files ca.crt and ca.key must already be in dir; the .csr and .ext files
// stay there as by-products.
void make_signed(const fs::path& dir,
                 const std::string& name,
                 const std::string& subject,
                 const std::string& extensions,
                 const std::string& ca = "ca") {
    std::vector<std::string> req{"openssl", "req", "-new"};
    for (auto& a : new_key(dir / (name + ".key"))) {
        req.push_back(a);
    }
    for (std::string a : {"-subj", subject.c_str(), "-out"}) {
        req.push_back(a);
    }
    req.push_back((dir / (name + ".csr")).string());
    run_or_throw(req);
    // x509 -req does not take extensions over from the request by default, so they are handed to
    // the signing step in a file of their own.
    write_text(dir / (name + ".ext"), extensions);
    // -CAcreateserial creates the CA's serial number file if there is none, and later signings by
    // the same CA update it. Calls that share a CA should therefore run one after another.
    run_or_throw({"openssl",
                  "x509",
                  "-req",
                  "-in",
                  (dir / (name + ".csr")).string(),
                  "-CA",
                  (dir / (ca + ".crt")).string(),
                  "-CAkey",
                  (dir / (ca + ".key")).string(),
                  "-CAcreateserial",
                  "-days",
                  "2",
                  "-extfile",
                  (dir / (name + ".ext")).string(),
                  "-out",
                  (dir / (name + ".crt")).string()});
}

// Tests only that a TCP connection is made; no TLS handshake takes place, so certificates play no
// part in the answer.
bool accepts(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

// The initialisers only work out paths. The files appear in the body, whose base names must match
// these paths.
TestCertificates::TestCertificates(const fs::path& dir)
    : ca_cert(dir / "ca.crt"),
      server_cert(dir / "server.crt"),
      server_key(dir / "server.key"),
      client_cert(dir / "client.crt"),
      client_key(dir / "client.key"),
      other_ca_cert(dir / "other-ca.crt"),
      other_client_cert(dir / "other-client.crt"),
      other_client_key(dir / "other-client.key") {
    make_ca(dir, "ca", "/CN=velkor test CA");
    make_ca(dir, "other-ca", "/CN=velkor other CA");
    make_signed(dir,
                "server",
                "/CN=localhost",
                "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    make_signed(dir, "client", "/CN=velkor test client", "extendedKeyUsage=clientAuth\n");
    // Signed by the second CA, so a server that trusts only ca.crt and demands a client
    // certificate refuses it.
    make_signed(dir,
                "other-client",
                "/CN=velkor other client",
                "extendedKeyUsage=clientAuth\n",
                "other-ca");
}

// Gives the same names and usage as the standard server certificate, so that only the subject and
// the signing CA differ. A name already used in dir has its files overwritten.
void make_server_certificate(const fs::path& dir,
                             const std::string& name,
                             const std::string& subject,
                             const std::string& ca) {
    make_signed(dir,
                name,
                subject,
                "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n",
                ca);
}

// certs is kept by reference and read again by cli(), so it must outlive this object. The port is
// picked before the process starts because the command line and the log name both contain it.
TlsRedisServer::TlsRedisServer(const fs::path& dir,
                               const TestCertificates& certs,
                               bool require_client_cert)
    : certs_(certs), port_(free_port()) {
    // Port 0 turns the plain-text listener off. The empty --save and --appendonly no turn
    // persistence off, so no data files are written to dir.
    process_ =
        std::make_unique<Process>(std::vector<std::string>{"redis-server",
                                                           "--port",
                                                           "0",
                                                           "--tls-port",
                                                           std::to_string(port_),
                                                           "--bind",
                                                           "127.0.0.1",
                                                           "127.0.0.2",
                                                           "--tls-cert-file",
                                                           certs.server_cert.string(),
                                                           "--tls-key-file",
                                                           certs.server_key.string(),
                                                           "--tls-ca-cert-file",
                                                           certs.ca_cert.string(),
                                                           "--tls-auth-clients",
                                                           require_client_cert ? "yes" : "no",
                                                           "--save",
                                                           "",
                                                           "--appendonly",
                                                           "no",
                                                           "--dir",
                                                           dir.string()},
                                  std::vector<std::pair<std::string, std::optional<std::string>>>{},
                                  dir / ("redis-tls-" + std::to_string(port_) + ".log"));
    // Polls every 20 ms for up to 10 seconds and gives up early if the process has ended, for
    // example over a certificate it could not load. The exception includes the process's output,
    // where the reason is usually found.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accepts(port_)) {
        if (std::chrono::steady_clock::now() > deadline || !process_->running()) {
            throw std::runtime_error("redis-server with TLS did not start: " + process_->output());
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string TlsRedisServer::url(const std::string& host) const {
    return "rediss://" + host + ":" + std::to_string(port_);
}

std::string TlsRedisServer::cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"redis-cli",
                                  "--tls",
                                  "--cacert",
                                  certs_.ca_cert.string(),
                                  "--cert",
                                  certs_.client_cert.string(),
                                  "--key",
                                  certs_.client_key.string(),
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = cli::run_captured(argv);
    if (!result || !result->succeeded()) {
        throw std::runtime_error("redis-cli failed");
    }
    return result->out;
}

}  // namespace velkor::testing
