#pragma once

// The Redis address handed to clients. The service usually reaches Redis through a loopback URL,
// which is useless to an agent on another host, so a local URL is rewritten with the address of
// this host's outgoing interface.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/span.hpp"

namespace velkor::net {

/// How long a client host given by name may take to resolve before it counts as unresolvable.
inline constexpr std::chrono::milliseconds kClientResolveBound{2000};

/// A plain prefix test: "redis://", any credentials up to the last "@", then at least 9 bytes
/// that begin with "127.0.0.1" or "localhost". (So 127.0.0.10 counts, and so does
/// redis://:pw@127.0.0.1:6379.)
bool is_local_redis_url(std::string_view url);

/// A `rediss://` URL that parses and names this host: localhost, 127.0.0.0/8 or ::1, with or
/// without user information. (TLS URLs are read properly rather than by prefix: they usually
/// carry credentials, and the host must be exact for the certificate check anyway.)
bool is_local_tls_redis_url(std::string_view url);

/// The URL with its host replaced by `address` and everything else kept as written: scheme, user
/// information, port (":6379" when it names none), database. How a local TLS URL is handed on,
/// so that the client still speaks TLS and authenticates.
std::string with_redis_host(std::string_view url, std::string_view address);
/// The URL with its host and port replaced by `host_port` ("host:port", an IPv6 host in
/// brackets): the master the Sentinels name, in the URL of the data nodes.
std::string with_redis_address(std::string_view url, std::string_view host_port);

/// A client host text of at least 9 bytes beginning with "127.0.0.1" or "localhost".
bool is_local_client_host(std::string_view host);

/// An operator's VELKOR_REDIS_URL is taken when it is non-empty and names no loopback host.
bool is_public_redis_url(std::string_view url);

/// What follows the host in the text after "redis://" and any credentials: from its first colon,
/// colon included, to the end (port, path, database). Without a colon, ":6379" and any path behind
/// the host.
std::string redis_url_suffix(std::string_view url);

/// The port of the text after "redis://" and any credentials: everything behind its first colon (a
/// database path included). Without a colon, "6379" and any path behind the host.
std::string redis_url_port(std::string_view url);

/// How the outgoing interface towards a client host is found.
enum class ClientTarget {
    None,         // no probe can succeed (empty, carries a port, or an IPv6 text)
    Ipv4Literal,  // probe it directly
    Name,         // resolve it first
};
ClientTarget classify_client_host(std::string_view host);

/// The IPv4 address of the interface that traffic to the public probe address leaves through.
std::optional<std::string> get_local_public_ip();

/// The URL for `/get_redis_address`: a local URL becomes the operator's public VELKOR_REDIS_URL,
/// else "redis://{credentials@}{interface address}{suffix}" (a local TLS URL: the same URL with
/// the interface address as its host); any other URL is returned unchanged.
std::string resolve_public_redis_url(std::string_view redis_url);

/// The address for an agent starting at `client_host`: the URL itself when it is not local or
/// the client is on this host; otherwise REDIS_PUBLIC_ADDRESS, or "{address}:{port}" with the
/// interface address towards the client (127.0.0.1 as the last resort, with a warning). A URL
/// with credentials gives "redis://{credentials}@{address}:{port}" instead, so they reach the
/// client. A local TLS URL is handed on whole with that address as its host, never as a bare
/// address, which would send the client to Redis without TLS or credentials.
/// Resolving a host name runs on Asio's resolver thread, bounded by `kClientResolveBound`, so the
/// request thread is never held up.
boost::asio::awaitable<std::string> resolve_redis_for_client(std::string redis_url,
                                                             std::string client_host,
                                                             const log::Span* span);

/// The interface address towards `client_host` on port 80, or nothing.
boost::asio::awaitable<std::optional<std::string>> outgoing_address_towards(
    std::string client_host);

}  // namespace velkor::net
