#include "net/redis_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "log/logger.hpp"
#include "net/outgoing_interface.hpp"
#include "redis/redis_url.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace velkor::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kScheme = "redis://";
constexpr std::uint16_t kClientProbePort = 80;

bool starts_with_loopback_host(std::string_view text) {
    return text.size() >= 9 && (text.starts_with("127.0.0.1") || text.starts_with("localhost"));
}

std::string_view after_scheme(std::string_view url) {
    if (url.starts_with(kScheme)) {
        url.remove_prefix(kScheme.size());
    }
    return url;
}

// A local URL split behind its credentials: `credentials` is the user part with its "@" (empty
// when there is none), `host` the text from the host on. The user part ends at the last "@",
// because a password may hold any character.
struct LocalParts {
    std::string_view credentials;
    std::string_view host;
};

std::optional<LocalParts> local_parts(std::string_view url) {
    if (!url.starts_with(kScheme)) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(kScheme.size());
    auto at = rest.rfind('@');
    if (at != std::string_view::npos && starts_with_loopback_host(rest.substr(at + 1))) {
        return LocalParts{rest.substr(0, at + 1), rest.substr(at + 1)};
    }
    // Without credentials a "@" may still stand in the path or query, but never before them.
    if (starts_with_loopback_host(rest) &&
        (at == std::string_view::npos || at > rest.find_first_of("/?#"))) {
        return LocalParts{{}, rest};
    }
    return std::nullopt;
}

// The text from the host on: behind the scheme, and behind the credentials of a local URL.
std::string_view host_part(std::string_view url) {
    if (auto parts = local_parts(url)) {
        return parts->host;
    }
    return after_scheme(url);
}

// A resolution in flight. Everything here is touched only on one strand: by the waiting
// coroutine and by the resolver's completion, which may arrive after the waiter gave up.
struct PendingResolve {
    explicit PendingResolve(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    std::vector<std::string> addresses;
};

// The IPv4 addresses of a host name, or none when it takes longer than the bound. getaddrinfo
// runs on Asio's resolver thread; a resolution still running when the bound expires is left to
// finish there, and a queued one is cancelled.
asio::awaitable<std::vector<std::string>> resolve_ipv4_bounded(std::string host) {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<PendingResolve>(ex);
    state->wake.expires_after(kClientResolveBound);
    state->resolver.async_resolve(
        tcp::v4(),
        host,
        std::to_string(kClientProbePort),
        tcp::resolver::numeric_service,
        [state](boost::system::error_code ec, tcp::resolver::results_type results) {
            state->done = true;
            if (!ec) {
                for (const auto& entry : results) {
                    state->addresses.push_back(entry.endpoint().address().to_string());
                }
            }
            state->wake.cancel();
        });
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->done) {
        state->resolver.cancel();
        co_return std::vector<std::string>{};
    }
    co_return std::move(state->addresses);
}

}  // namespace

bool is_local_redis_url(std::string_view url) {
    return local_parts(url).has_value();
}

bool is_local_tls_redis_url(std::string_view url) {
    auto parsed = redis::parse_redis_url(url);
    if (!parsed || !parsed->tls) {
        return false;
    }
    if (util::iequals(parsed->host, "localhost")) {
        return true;
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(parsed->host, ec);
    return !ec && address.is_loopback();
}

namespace {

// `address` in place of the URL's host, or of its host and port when `with_port`.
std::string replace_authority_host(std::string_view url, std::string_view address, bool with_port) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url);
    }
    std::size_t start = scheme_end + 3;
    std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = url.substr(start, authority_end - start);
    auto at = authority.rfind('@');
    std::size_t host_start = start + (at == std::string_view::npos ? 0 : at + 1);
    std::size_t host_end = authority_end;
    if (host_start < authority_end && url[host_start] == '[') {
        host_end = std::min(url.find(']', host_start) + 1, authority_end);
    } else {
        host_end = std::min(url.find(':', host_start), authority_end);
    }
    std::string out(url.substr(0, host_start));
    out += address;
    std::string_view tail = url.substr(host_end);
    if (with_port) {
        tail = url.substr(authority_end);
    } else if (!tail.starts_with(':')) {
        out += ":6379";
    }
    out += tail;
    return out;
}

}  // namespace

std::string with_redis_host(std::string_view url, std::string_view address) {
    return replace_authority_host(url, address, false);
}

std::string with_redis_address(std::string_view url, std::string_view host_port) {
    return replace_authority_host(url, host_port, true);
}

bool is_local_client_host(std::string_view host) {
    return starts_with_loopback_host(host);
}

bool is_public_redis_url(std::string_view url) {
    return !url.empty() && url.find("127.0.0.1") == std::string_view::npos &&
           url.find("localhost") == std::string_view::npos;
}

std::string redis_url_suffix(std::string_view url) {
    std::string_view rest = host_part(url);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) {
        return ":" + redis_url_port(url);
    }
    return std::string(rest.substr(colon));
}

std::string redis_url_port(std::string_view url) {
    std::string_view rest = host_part(url);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) {
        // Without a port the default one is meant; a database path behind the host stays, so
        // clients are not sent to database 0 while the service works in another.
        return "6379" + std::string(rest.substr(std::min(rest.find('/'), rest.size())));
    }
    return std::string(rest.substr(colon + 1));
}

ClientTarget classify_client_host(std::string_view host) {
    // "{host}:80" cannot name a socket address when the host already holds a colon (a port, or
    // an IPv6 text that an IPv4 socket could not reach anyway).
    if (host.empty() || host.find(':') != std::string_view::npos) {
        return ClientTarget::None;
    }
    in_addr parsed{};
    std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &parsed) == 1) {
        return ClientTarget::Ipv4Literal;
    }
    return ClientTarget::Name;
}

std::optional<std::string> get_local_public_ip() {
    return cached_outgoing_interface_address(kProbeAddress, kProbePort);
}

std::string resolve_public_redis_url(std::string_view redis_url) {
    if (redis_url.empty()) {
        return {};
    }
    bool tls = is_local_tls_redis_url(redis_url);
    auto local = local_parts(redis_url);
    if (!tls && !local) {
        return std::string(redis_url);
    }
    if (auto configured = util::env_text("VELKOR_REDIS_URL");
        configured && is_public_redis_url(*configured)) {
        return *configured;
    }
    auto ip = get_local_public_ip();
    if (!ip) {
        return std::string(redis_url);
    }
    if (tls) {
        return with_redis_host(redis_url, *ip);
    }
    // The credentials stay: a client needs them as much as the service does.
    return std::string(kScheme) + std::string(local->credentials) + *ip +
           redis_url_suffix(redis_url);
}

asio::awaitable<std::optional<std::string>> outgoing_address_towards(std::string client_host) {
    switch (classify_client_host(client_host)) {
        case ClientTarget::None:
            co_return std::nullopt;
        case ClientTarget::Ipv4Literal:
            co_return cached_outgoing_interface_address(client_host, kClientProbePort);
        case ClientTarget::Name:
            break;
    }
    auto ex = co_await asio::this_coro::executor;
    auto addresses = co_await asio::co_spawn(
        asio::make_strand(ex), resolve_ipv4_bounded(client_host), asio::use_awaitable);
    for (const auto& address : addresses) {
        auto local = cached_outgoing_interface_address(address, kClientProbePort);
        if (local) {
            co_return local;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::string> resolve_redis_for_client(std::string redis_url,
                                                      std::string client_host,
                                                      const log::Span* span) {
    if (redis_url.empty()) {
        co_return std::string{};
    }
    bool tls = is_local_tls_redis_url(redis_url);
    auto local = local_parts(redis_url);
    if ((!tls && !local) || is_local_client_host(client_host)) {
        co_return redis_url;
    }
    const std::string credentials(local ? local->credentials : std::string_view{});
    if (auto configured = util::env_text("REDIS_PUBLIC_ADDRESS")) {
        log::info(log::Target::Net,
                  span,
                  "Client {} is remote, using REDIS_PUBLIC_ADDRESS={}",
                  client_host,
                  redis::redact_url(*configured));
        co_return *configured;
    }
    auto port = redis_url_port(redis_url);
    auto address = co_await outgoing_address_towards(client_host);
    if (!address) {
        address = get_local_public_ip();
    }
    if (!address) {
        log::warn(log::Target::Net,
                  span,
                  "Cannot determine server IP for remote client {}. Please set "
                  "REDIS_PUBLIC_ADDRESS environment variable. Falling back to 127.0.0.1 (may not "
                  "work for remote clients).",
                  client_host);
        address = "127.0.0.1";
    }
    if (tls) {
        co_return with_redis_host(redis_url, *address);
    }
    if (credentials.empty()) {
        co_return *address + ":" + port;
    }
    // "address:port" has no room for credentials; the full URL form, which clients already get
    // for any URL that is not local, carries them.
    co_return std::string(kScheme) + credentials + *address + ":" + port;
}

}  // namespace velkor::net
