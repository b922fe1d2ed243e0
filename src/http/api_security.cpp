/*
 * Loads the operator's certificate and token files, judges requests against the result, and
 * replaces it while the server runs. load_security joins load_tls and load_tokens and stops at the
 * first error, while SecurityState::reload calls the same two loaders but treats each part on its
 * own, so one bad file does not hold back the other. A ConnectionGuard keeps the shared
 * configuration it was given and passes each request to admit, so a swap does not change the rules
 * of a connection already open.
 */
#include "http/api_security.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "http/file_access.hpp"
#include "log/logger.hpp"

namespace velkor::http {

namespace ssl = boost::asio::ssl;

namespace {

constexpr auto kTarget = log::Target::Velkor;

// Session resumption with client certificates needs a context name of the server's own.
constexpr std::string_view kSessionContext = "velkor-api";

using TlsResult = boost::system::result<std::shared_ptr<ssl::context>, std::string>;

// The file is read twice: once as the trust store that verifies certificates, once for the CA
// names sent to clients. Returns nothing on success.
std::optional<std::string> load_client_ca(ssl::context& ctx, const std::string& path) {
    boost::system::error_code ec;
    ctx.load_verify_file(path, ec);
    if (ec) {
        return fmt::format("cannot load the client CA file {}: {}", path, ec.message());
    }
    // Named to the client, so that one with several certificates knows which to show.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str())) {
        // The context takes ownership of the list, so it must not be freed here.
        SSL_CTX_set_client_CA_list(ctx.native_handle(), names);
    }
    // A client without a certificate still gets in, to GET / only (see `admit`); one with a
    // certificate another CA signed fails the handshake.
    ctx.set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX_set_session_id_context(ctx.native_handle(),
                                   reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                   kSessionContext.size());
    return std::nullopt;
}

}  // namespace

// The checks run in a fixed order and the first failure decides the refusal: with both kinds
// configured, a client showing a good token but no verified certificate gets "no client
// certificate". Each refusal is a string literal, so the view in the verdict stays valid after the
// return.
Admission admit(const SecurityConfig& config,
                const ClientCertificate& client,
                Method method,
                std::string_view path,
                std::string_view authorization) {
    Admission verdict;
    // Only the exact path "/" with GET is exempt, so the caller must strip the query first, as
    // ConnectionGuard::check does.
    if (method == Method::Get && path == "/") {
        return verdict;
    }
    if (config.client_certificates && !client.verified) {
        verdict.allowed = false;
        verdict.refusal = "no client certificate";
        return verdict;
    }
    if (config.tokens) {
        auto token = bearer_token(authorization);
        if (!token) {
            verdict.allowed = false;
            verdict.refusal = "no bearer token";
            return verdict;
        }
        auto name = config.tokens->match(*token);
        if (!name) {
            verdict.allowed = false;
            verdict.refusal = "unknown bearer token";
            return verdict;
        }
        verdict.token_name = std::move(*name);
    }
    return verdict;
}

Response unauthorized_response(const SecurityConfig& config) {
    Response res = json_response(
        401, R"({"message":"Unauthorized: this route needs credentials","status":"error"})");
    if (config.tokens) {
        res.challenge = "Bearer";
    }
    return res;
}

Admission ConnectionGuard::check(Method method,
                                 std::string_view target,
                                 std::string_view authorization) const {
    return admit(*config_, client_, method, target.substr(0, target.find('?')), authorization);
}

Response ConnectionGuard::refuse(std::string_view refusal,
                                 std::string_view method,
                                 std::string_view route,
                                 std::string_view peer) const {
    log::info(kTarget,
              nullptr,
              "Refused a request from {} with 401: {} for {} {}",
              peer,
              refusal,
              method,
              route.empty() ? std::string_view("an unknown route") : route);
    return unauthorized_response(*config_);
}

std::optional<std::string> private_file_problem(const std::string& path, std::string_view what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fmt::format("cannot read the {} {}: {}", what, path, std::strerror(errno));
    }
    // The mask drops the file type bits and keeps the permissions, so a regular file's 0100640 is
    // reported as 0640.
    unsigned mode = st.st_mode & 07777;
    auto access = FileAccess::of(path, mode);
    if (access.group_or_others_read) {
        return fmt::format(
            "{} {} is readable by group or others (mode {:04o}); chmod 600 it", what, path, mode);
    }
    if (access.group_or_others_write) {
        return fmt::format(
            "{} {} is writable by group or others (mode {:04o}); chmod 600 it", what, path, mode);
    }
    return std::nullopt;
}

// Three outcomes: an error text, a context, or a null pointer that counts as success and means
// plain HTTP. A caller therefore tests the result for failure and the pointer for TLS separately.
// The key file's permissions are checked before anything is loaded.
TlsResult load_tls(const SecurityFiles& files) {
    if (!files.tls_cert || !files.tls_key) {
        return std::shared_ptr<ssl::context>();
    }
    const std::string& cert = *files.tls_cert;
    const std::string& key = *files.tls_key;
    if (auto problem = private_file_problem(key, "key file")) {
        return std::move(*problem);
    }
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                     ssl::context::single_dh_use);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) {
        return fmt::format("cannot load the TLS certificate {}: {}", cert, ec.message());
    }
    ctx->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        return fmt::format("cannot load the key file {}: {}", key, ec.message());
    }
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        return fmt::format("the key file {} does not match the TLS certificate {}", key, cert);
    }
    // Without a client CA the verify mode keeps its default, and the server asks no client for a
    // certificate.
    if (files.tls_client_ca) {
        if (auto failed = load_client_ca(*ctx, *files.tls_client_ca)) {
            return std::move(*failed);
        }
    }
    return ctx;
}

// A result holding an empty optional means no token file is set, so testing the result tells of
// failure, not of whether tokens are required.
boost::system::result<std::optional<BearerTokens>, std::string> load_tokens(
    const SecurityFiles& files) {
    if (!files.token_file) {
        return std::optional<BearerTokens>();
    }
    const std::string& path = *files.token_file;
    if (auto problem = private_file_problem(path, "token file")) {
        return std::move(*problem);
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        return fmt::format("cannot read the token file {}: {}", path, std::strerror(errno));
    }
    auto tokens = BearerTokens::parse(text.str());
    if (!tokens) {
        return fmt::format("token file {}: {}", path, tokens.error());
    }
    return std::optional<BearerTokens>(std::move(*tokens));
}

boost::system::result<std::shared_ptr<const SecurityConfig>, std::string> load_security(
    const SecurityFiles& files) {
    auto tls = load_tls(files);
    if (!tls) {
        return tls.error();
    }
    auto tokens = load_tokens(files);
    if (!tokens) {
        return tokens.error();
    }
    auto config = std::make_shared<SecurityConfig>();
    config->tls = std::move(*tls);
    // Client certificates are shown in the TLS handshake, so a client CA without a TLS context
    // leaves this false.
    config->client_certificates = config->tls && files.tls_client_ca.has_value();
    config->tokens = std::move(*tokens);
    return std::shared_ptr<const SecurityConfig>(std::move(config));
}

// Builds a full replacement from a copy of the configuration in force, so a part that fails to
// load, or has no file set, carries over unchanged. The files are read without holding the mutex,
// so a slow disk does not hold up current().
void SecurityState::reload() {
    auto before = current();
    auto next = std::make_shared<SecurityConfig>(*before);
    std::vector<std::string> reloaded;
    std::vector<std::string> kept;
    if (files_.tls_cert) {
        if (auto tls = load_tls(files_)) {
            next->tls = std::move(*tls);
            reloaded.push_back(files_.tls_client_ca ? "the TLS certificate, key and client CA"
                                                    : "the TLS certificate and key");
        } else {
            log::error(
                kTarget, nullptr, "Reload: {}; the previous TLS files stay in use", tls.error());
            kept.push_back("the previous TLS files");
        }
    }
    if (files_.token_file) {
        if (auto tokens = load_tokens(files_)) {
            reloaded.push_back(fmt::format("the token file ({} tokens)", (*tokens)->size()));
            next->tokens = std::move(*tokens);
        } else {
            log::error(
                kTarget, nullptr, "Reload: {}; the previous tokens stay in use", tokens.error());
            kept.push_back("the previous tokens");
        }
    }
    // Each file that is set adds to one of the two lists, so both are empty only when neither is
    // set.
    if (reloaded.empty() && kept.empty()) {
        log::info(kTarget,
                  nullptr,
                  "Received SIGHUP: nothing reloaded (no TLS certificate or token file is set)");
        return;
    }
    {
        // The lock covers the pointer swap alone. `before` still holds the old configuration, so
        // it is not destroyed while the mutex is held.
        std::lock_guard lock(mutex_);
        config_ = std::move(next);
    }
    // If the TLS files fail to load and no token file is set, the line reads "reloaded nothing;
    // kept the previous TLS files".
    auto list = [](const std::vector<std::string>& parts) {
        return parts.empty() ? std::string("nothing")
                             : fmt::format("{}", fmt::join(parts, " and "));
    };
    log::info(kTarget,
              nullptr,
              "Received SIGHUP: reloaded {}{}{}",
              list(reloaded),
              kept.empty() ? "" : "; kept ",
              kept.empty() ? std::string() : list(kept));
}

}  // namespace velkor::http
