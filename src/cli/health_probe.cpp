/*
 * Probes a server with one HTTP request over a plain or TLS socket, and works out which host name
 * to probe. check_health normalizes the address, splits and resolves it, connects within the
 * timeout, and then either hands the socket to exchange_over_tls or sends and receives itself;
 * judge decides on the answer in both cases. Connecting must come first, since it also switches
 * the socket to blocking mode with the time limits that the later reads and writes depend on.
 * Failures travel back as CliResult errors, whose message health_line puts into the printed line.
 */
#include "cli/health_probe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "cli/child_process.hpp"
#include "cli/tls_probe.hpp"
#include "net/endpoint.hpp"
#include "net/outgoing_interface.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace velkor::cli {

namespace {

using std::chrono::milliseconds;

// The most bytes looked at from an answer, plain or TLS; the verdict itself needs only the first
// 12.
constexpr std::size_t kAnswerWindow = 64;
constexpr milliseconds kPrintTimeout{1500};
constexpr std::string_view kNon200 = "health check returned non-200 response";

using Socket = UniqueFd;

// Owns the list that getaddrinfo allocates, so every return path of check_health frees it.
class AddressList {
public:
    AddressList() = default;
    ~AddressList() {
        // Still null when the lookup failed or never ran, and freeaddrinfo is not specified to
        // accept null.
        if (list_ != nullptr) {
            ::freeaddrinfo(list_);
        }
    }
    // A copy would free the same list a second time.
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    // For getaddrinfo to fill, once per object: a second fill would overwrite the pointer and leak
    // the first list.
    addrinfo** out() { return &list_; }
    const addrinfo* first() const { return list_; }

private:
    addrinfo* list_ = nullptr;
};

struct HostPort {
    std::string host;
    // Decimal text, the form in which getaddrinfo takes a port.
    std::string port;
};

// "host:port" or "[v6]:port"; the host may be a name, resolved later.
app::CliResult<HostPort> split_host_port(std::string_view text) {
    auto split = net::split_host_port(text);
    if (!split) {
        return app::command_error(split.error() == net::HostPortError::NoPort
                                      ? "invalid socket address"
                                      : "invalid port value");
    }
    return HostPort{std::string(split->host), std::to_string(split->port)};
}

// Expects a non-blocking socket, as check_health creates it, and on success leaves it blocking
// with `timeout` set on each receive and send.
app::CliResult<void> connect_with_timeout(const Socket& sock,
                                          const addrinfo& ai,
                                          milliseconds timeout) {
    if (::connect(sock.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // EINPROGRESS is the normal reply of a non-blocking connect; the outcome is then awaited
        // with poll.
        if (errno != EINPROGRESS) {
            return app::os_error(util::last_os_error());
        }
        pollfd p{sock.get(), POLLOUT, 0};
        int ready = 0;
        while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        if (ready < 0) {
            return app::os_error(util::last_os_error());
        }
        if (ready == 0) {
            return app::os_error(std::make_error_code(std::errc::timed_out));
        }
        // poll also reports the socket as writable when the connection failed, so SO_ERROR has to
        // tell the two apart.
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return app::os_error(util::last_os_error());
        }
        if (err != 0) {
            return app::os_error(std::error_code(err, std::generic_category()));
        }
    }
    int flags = ::fcntl(sock.get(), F_GETFL);
    // The option wants seconds and microseconds apart: 1500 ms becomes tv_sec 1 and tv_usec
    // 500000.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // The flags are checked first, so a failed F_GETFL never reaches F_SETFL; the chain stops at
    // the first failure, which keeps that call's errno.
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        return app::os_error(util::last_os_error());
    }
    return {};
}

// send may take only part of the request, so the loop drops what was accepted and goes on with the
// rest.
app::CliResult<void> send_request(const Socket& sock) {
    std::string_view rest = kProbeRequest;
    while (!rest.empty()) {
        // Without MSG_NOSIGNAL a peer that has closed the connection would raise SIGPIPE, which by
        // default ends the process; this way it is an ordinary EPIPE error.
        ssize_t n = ::send(sock.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return app::os_error(util::last_os_error());
        }
        // No progress is treated as a failure, since retrying could loop forever.
        if (n == 0) {
            return app::command_error("failed to write whole buffer");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

app::CliResult<void> judge(std::string_view answer) {
    // 12 is the length of "HTTP/1.1 200". The whole answer must be valid UTF-8, not only that
    // prefix. "HTTP/1.1 204 No Content" is refused like any other status.
    if (answer.size() < 12 || !util::is_valid_utf8(answer) ||
        !(answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"))) {
        return app::command_error(std::string(kNon200));
    }
    return {};
}

// Only the first read counts: the status line must arrive in the first segment.
app::CliResult<void> judge_answer(const Socket& sock) {
    char buf[kAnswerWindow];
    ssize_t n = 0;
    while ((n = ::recv(sock.get(), buf, sizeof(buf), 0)) < 0 && errno == EINTR) {
    }
    // A read that outlasts SO_RCVTIMEO also lands here, with EAGAIN.
    if (n < 0) {
        return app::os_error(util::last_os_error());
    }
    // A peer that closes without answering gives n == 0; the empty view then fails in judge as a
    // non-200 response.
    return judge(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::optional<std::string> first_usable_word(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
        auto end = text.find_first_of(kSpace, pos);
        auto word = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (word != "127.0.0.1" && word != "0.0.0.0") {
            return std::string(word);
        }
        // After the last word `end` may be npos; the next search then finds nothing and the loop
        // ends.
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

std::string normalize_address(std::string_view address) {
    std::string_view trimmed = address;
    while (trimmed.ends_with('/')) {
        trimmed.remove_suffix(1);
    }
    if (address.starts_with("http://") || address.starts_with("https://")) {
        return std::string(trimmed);
    }
    return "http://" + std::string(trimmed);
}

app::CliResult<void> check_health(std::string_view address,
                                  milliseconds timeout,
                                  const ProbeTrust& trust) {
    std::string url = normalize_address(address);
    constexpr std::string_view kTlsScheme = "https://";
    const bool tls = url.starts_with(kTlsScheme);
    // A view into `url`, which must stay alive and unmodified while this is used, down to the
    // error message after the lookup.
    std::string_view host_port =
        std::string_view(url).substr(tls ? kTlsScheme.size() : std::string_view("http://").size());
    auto target = split_host_port(host_port);
    if (!target) {
        return target.error();
    }
    addrinfo hints{};
    // Lets the lookup return IPv4 or IPv6; the socket below takes its family from the result.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is already a number, so no service name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    AddressList found;
    int rc = ::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, found.out());
    if (rc != 0) {
        // EAI_SYSTEM means the real reason is in errno; the other codes have their own texts.
        return app::command_error(rc == EAI_SYSTEM ? util::last_os_error().message()
                                                   : std::string(::gai_strerror(rc)));
    }
    if (found.first() == nullptr) {
        return app::command_error(fmt::format("could not resolve {}", host_port));
    }
    // A zero time-out would mean "wait forever" to the socket options.
    timeout = std::max(timeout, milliseconds(1));
    // Points into the list owned by `found`, which therefore has to outlive the connect.
    const addrinfo& ai = *found.first();
    // Non-blocking so that the connect can be timed, and close-on-exec so that a child program
    // does not inherit it.
    Socket sock(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!sock.valid()) {
        return app::os_error(util::last_os_error());
    }
    if (auto connected = connect_with_timeout(sock, ai, timeout); !connected) {
        return connected;
    }
    if (tls) {
        // Runs on the connected socket with its limits already set. The host is passed without the
        // port, as certificate names carry none.
        auto answer = exchange_over_tls(sock.get(), target->host, trust, kAnswerWindow);
        if (!answer) {
            return answer.error();
        }
        return judge(*answer);
    }
    if (auto sent = send_request(sock); !sent) {
        return sent;
    }
    return judge_answer(sock);
}

std::string health_line(const app::CliResult<void>& probe) {
    if (probe) {
        return "health: ok";
    }
    return fmt::format("health: down ({})", probe.error().message);
}

// A failed probe is only printed, not returned, so callers choose their exit status without it.
void print_health(std::string_view address, std::ostream& out, const ProbeTrust& trust) {
    out << health_line(check_health(address, kPrintTimeout, trust)) << '\n';
}

std::string resolve_access_host(std::string_view bind_host,
                                const std::optional<std::string>& health_host) {
    if (health_host) {
        return *health_host;
    }
    if (bind_host != "0.0.0.0") {
        return std::string(bind_host);
    }
    // `hostname -I` is tried when `-i` ran but failed or named no usable address. If the first
    // call gives no result at all, the second is skipped too.
    if (auto by_ip = run_captured({"hostname", "-i"})) {
        if (by_ip->succeeded()) {
            if (auto word = first_usable_word(by_ip->out)) {
                return *word;
            }
        }
        auto all = run_captured({"hostname", "-I"});
        if (all && all->succeeded()) {
            if (auto word = first_usable_word(all->out)) {
                return *word;
            }
        }
    }
    // Last resort when neither command gave an address; loopback is used if no outgoing interface
    // is found either.
    return net::outgoing_interface_address(net::kProbeAddress, net::kProbePort)
        .value_or("127.0.0.1");
}

}  // namespace velkor::cli
