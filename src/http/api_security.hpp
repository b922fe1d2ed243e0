#pragma once

// Who may use the API: HTTPS, client certificates and bearer tokens, built from the operator's
// files at start-up and again on SIGHUP.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/bearer_tokens.hpp"
#include "http/message.hpp"

namespace velkor::http {

/// The files named by the options; none set is plain HTTP open to all.
struct SecurityFiles {
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::optional<std::string> tls_client_ca;
    std::optional<std::string> token_file;
};

/// One loaded configuration, never changed: a reload builds another.
struct SecurityConfig {
    /// The server context; none for plain HTTP.
    std::shared_ptr<boost::asio::ssl::context> tls;
    /// Every route but `GET /` needs a client certificate signed by the client CA.
    bool client_certificates = false;
    /// Every route but `GET /` needs one of these.
    std::optional<BearerTokens> tokens;
};

/// What the TLS handshake showed of the client.
struct ClientCertificate {
    /// A certificate was shown and verified against the client CA.
    bool verified = false;
    std::string common_name;
};

/// The verdict on one request.
struct Admission {
    bool allowed = true;
    /// Why not, for the log line (never the token).
    std::string_view refusal;
    /// The name of the token presented, when it has one.
    std::string token_name;
};

/// Whether `config` lets a request in: `GET /` always, every other request only with what the
/// configuration asks for (a verified client certificate, a known bearer token, or both).
Admission admit(const SecurityConfig& config,
                const ClientCertificate& client,
                Method method,
                std::string_view path,
                std::string_view authorization);

/// The 401 answer: the usual JSON error body, and the Bearer challenge when tokens are asked for.
Response unauthorized_response(const SecurityConfig& config);

/// What one connection's configuration asks of each of its requests: the configuration in force
/// when it was accepted, and the client certificate its handshake showed.
class ConnectionGuard {
public:
    explicit ConnectionGuard(std::shared_ptr<const SecurityConfig> config)
        : config_(std::move(config)),
          checks_(config_->client_certificates || config_->tokens.has_value()) {}

    const SecurityConfig& config() const { return *config_; }
    void set_client(ClientCertificate client) { client_ = std::move(client); }
    const ClientCertificate& client() const { return client_; }

    /// A certificate or a token is asked for, so each request is to be checked.
    bool checks() const { return checks_; }
    /// The verdict on a request (`target` as sent, query included).
    Admission check(Method method, std::string_view target, std::string_view authorization) const;
    /// Logs the refusal at INFO with the route (empty when no route matched) and the client's
    /// address, never what was presented, and gives the 401 answer.
    Response refuse(std::string_view refusal,
                    std::string_view method,
                    std::string_view route,
                    std::string_view peer) const;

private:
    std::shared_ptr<const SecurityConfig> config_;
    ClientCertificate client_;
    bool checks_;
};

/// Refuses a file that holds a secret when group or others may read or write it, as ssh does
/// for its keys; `what` names it in the error ("key file").
std::optional<std::string> private_file_problem(const std::string& path, std::string_view what);

/// The TLS context of the certificate, key and client CA files (nothing when no certificate is
/// set). The error names the file and the reason.
boost::system::result<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls(
    const SecurityFiles& files);

/// The token file's tokens (nothing when none is set); the error names the file and the reason.
boost::system::result<std::optional<BearerTokens>, std::string> load_tokens(
    const SecurityFiles& files);

/// The whole configuration, or the first error.
boost::system::result<std::shared_ptr<const SecurityConfig>, std::string> load_security(
    const SecurityFiles& files);

/// The configuration in force, shared by the accept loop (which reads it once per connection)
/// and the reload on SIGHUP (which swaps it). A connection keeps the configuration it began with.
class SecurityState {
public:
    SecurityState(SecurityFiles files, std::shared_ptr<const SecurityConfig> config)
        : files_(std::move(files)), config_(std::move(config)) {}

    std::shared_ptr<const SecurityConfig> current() const {
        std::lock_guard lock(mutex_);
        return config_;
    }

    /// Reads the files again. A part that fails to load keeps its previous form and is logged
    /// at ERROR with the file and the reason; one INFO line says what was reloaded.
    void reload();

private:
    SecurityFiles files_;
    mutable std::mutex mutex_;
    std::shared_ptr<const SecurityConfig> config_;
};

}  // namespace velkor::http
