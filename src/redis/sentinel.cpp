/*
 * Finds the current Redis master through a list of Sentinels and follows its changes. `master`
 * asks them one after another, while `listen` keeps a subscription open for switch announcements;
 * both hand what they learn to `adopt`, which records the address, raises the generation and
 * notifies the watchers. The Sentinel list, the known master, the watchers and the hook that
 * closes the subscriber's socket are guarded by one mutex, which is not held across a suspension
 * or a callback. The coroutines hold the object through `shared_from_this`, so it must be owned by
 * a `shared_ptr`.
 */
#include "redis/sentinel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "redis/connection.hpp"
#include "redis/request.hpp"

namespace velkor::redis {

namespace {

// With this token an operation returns its error code as part of the result instead of throwing,
// so a broken connection is handled as an ordinary return.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A Sentinel that does not answer within this is passed over for the next one.
constexpr std::chrono::seconds kSentinelLimit{1};
// Between two attempts of the subscriber when no Sentinel takes its subscription.
constexpr std::chrono::milliseconds kResubscribePause{500};

// The whole text must be a number from 1 to 65535: "7000" is accepted, while "7000x", "70000", "0"
// and an empty text give nothing.
std::optional<std::uint16_t> read_port(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size() || port == 0) {
        return std::nullopt;
    }
    return port;
}

// Only the password is carried over; user name, database and TLS keep the defaults of `RedisUrl`.
RedisUrl sentinel_url(const SentinelAddress& sentinel, const SentinelOptions& options) {
    RedisUrl url;
    url.host = sentinel.host;
    url.port = sentinel.port;
    url.password = options.password;
    return url;
}

// The pointer refers into `reply` and is valid only while that value lives unchanged; null means
// the reply is not an error.
const std::string* error_text(const RespValue& reply) {
    const auto* err = std::get_if<ErrorReply>(&reply.value);
    return err != nullptr ? &err->text : nullptr;
}

}  // namespace

// Three outcomes are kept apart: an address, an empty optional when the Sentinel answers nil
// because it does not know the name, and an error for a refused or malformed reply.
RedisResult<std::optional<SentinelAddress>> read_master_addr(RespValue reply) {
    if (std::holds_alternative<Nil>(reply.value)) {
        return std::optional<SentinelAddress>();
    }
    auto parts = as_string_list(std::move(reply));
    if (!parts) {
        return parts.error();
    }
    std::optional<std::uint16_t> port;
    if (parts->size() == 2) {
        port = read_port((*parts)[1]);
    }
    // The port is set only when there are exactly two parts, so testing it first also keeps
    // `(*parts)[0]` from being read on an empty list.
    if (!port || (*parts)[0].empty()) {
        return RedisError{RedisError::Kind::Type, "the master's address is not an ip and a port"};
    }
    return std::optional<SentinelAddress>(SentinelAddress{std::move((*parts)[0]), *port});
}

// Reads as much as it can: a reply that is no array gives an empty list, and an entry without a
// usable ip and port is skipped without spoiling the others.
std::vector<SentinelAddress> read_sentinel_list(RespValue reply) {
    std::vector<SentinelAddress> out;
    auto* entries = std::get_if<RespArray>(&reply.value);
    if (entries == nullptr) {
        return out;
    }
    for (auto& entry : *entries) {
        auto fields = as_string_map(std::move(entry));
        if (!fields) {
            continue;
        }
        std::optional<std::string> ip;
        std::optional<std::uint16_t> port;
        for (auto& [key, value] : *fields) {
            if (key == "ip") {
                ip = std::move(value);
            } else if (key == "port") {
                port = read_port(value);
            }
        }
        if (ip && !ip->empty() && port) {
            out.push_back({std::move(*ip), *port});
        }
    }
    return out;
}

// The role is the first element of the array that ROLE returns. A server with another role gives a
// `Kind::Reply` error, a reply of the wrong shape a `Kind::Type` one.
RedisResult<void> check_master_role(const RespValue& reply) {
    if (const auto* err = error_text(reply)) {
        return RedisError{RedisError::Kind::Reply, *err};
    }
    const auto* parts = std::get_if<RespArray>(&reply.value);
    const BulkString* role = nullptr;
    if (parts != nullptr && !parts->empty()) {
        role = std::get_if<BulkString>(&parts->front().value);
    }
    if (role == nullptr) {
        return RedisError{RedisError::Kind::Type, "the ROLE reply names no role"};
    }
    if (role->bytes != "master") {
        return RedisError{RedisError::Kind::Reply,
                          fmt::format("the server is not a master (its role is {})", role->bytes)};
    }
    return {};
}

// Tells errors that mean the server cannot act as master now (a read-only replica, one still
// loading its data, or one cut off from its master) from ordinary command errors.
bool is_not_master_reply(const RespValue& reply) {
    const auto* err = error_text(reply);
    if (err == nullptr) {
        return false;
    }
    std::string_view text = *err;
    // A script's failed call carries the error of the command inside its own text.
    return text.starts_with("READONLY") || text.starts_with("LOADING") ||
           text.starts_with("MASTERDOWN") ||
           text.find("READONLY You can't write") != std::string_view::npos;
}

Sentinel::Sentinel(SentinelOptions options, SwitchListener on_switch)
    : options_(std::move(options)), on_switch_(std::move(on_switch)) {}

// Returns a copy, so callers can walk it across suspensions while `learn`, `adopt` and `distrust`
// change the list.
std::vector<SentinelAddress> Sentinel::sentinels() const {
    std::lock_guard lock(mutex_);
    return options_.sentinels;
}

std::optional<MasterAddress> Sentinel::current() const {
    std::lock_guard lock(mutex_);
    if (!master_) {
        return std::nullopt;
    }
    // The generation is read under the same lock under which `adopt` changes it together with the
    // address, so the two belong to each other. `named_by` stays empty here.
    return MasterAddress{master_->host, master_->port, generation(), {}};
}

// The callback is not run on registration, nor when the first master is found; only a later change
// of a known master runs it, on the thread that called `adopt`.
void Sentinel::watch(std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(std::move(on_change));
}

void Sentinel::distrust(const SentinelAddress& sentinel) {
    std::lock_guard lock(mutex_);
    auto& list = options_.sentinels;
    auto it = std::find(list.begin(), list.end(), sentinel);
    if (it != list.end()) {
        // Moves the Sentinel to the end, so that it is asked last but not forgotten: distrusting A
        // in A, B, C leaves B, C, A.
        std::rotate(it, it + 1, list.end());
    }
}

// Appends unknown addresses behind the existing ones, so the order of preference stays as it was
// and no address is added twice.
void Sentinel::learn(const std::vector<SentinelAddress>& known) {
    std::lock_guard lock(mutex_);
    for (const auto& s : known) {
        if (std::find(options_.sentinels.begin(), options_.sentinels.end(), s) ==
            options_.sentinels.end()) {
            options_.sentinels.push_back(s);
        }
    }
}

// Both sources of news end here. `answered` is the Sentinel that gave the address, or null when it
// came from the subscription, in which case the order of the list is left alone.
MasterAddress Sentinel::adopt(const SentinelAddress& address, const SentinelAddress* answered) {
    bool switched = false;
    std::vector<std::function<void()>> watchers;
    MasterAddress out{address.host, address.port, 0, {}};
    {
        std::lock_guard lock(mutex_);
        if (answered != nullptr) {
            // The Sentinel that answered is asked first next time.
            auto& list = options_.sentinels;
            auto it = std::find(list.begin(), list.end(), *answered);
            if (it != list.end()) {
                // Brings the element to the front and shifts those before it by one: if C answered
                // in A, B, C, the list becomes C, A, B.
                std::rotate(list.begin(), it, it + 1);
            }
        }
        // An address already known changes nothing, so hearing of one switch from both a query and
        // the subscription raises the generation once.
        if (master_ != address) {
            // The first master found raises the generation but is not a switch: no count, no
            // listener call and no watchers.
            switched = master_.has_value();
            master_ = address;
            generation_.fetch_add(1, std::memory_order_acq_rel);
            if (switched) {
                // The watchers are copied to be run after the lock is released, so one of them may
                // call `current` or another method that takes the mutex.
                watchers = watchers_;
            }
        }
        out.generation = generation();
    }
    if (switched) {
        if (stats_) {
            stats_->master_switches.fetch_add(1, std::memory_order_relaxed);
        }
        if (on_switch_) {
            on_switch_(options_.master, address_text(address));
        }
        for (const auto& w : watchers) {
            w();
        }
    }
    return out;
}

net::awaitable<RedisResult<MasterAddress>> Sentinel::master(Executor ex, Duration timeout) {
    auto self = shared_from_this();
    // The limit applies to each Sentinel: a timeout of 5 s is cut to 1 s, one of 200 ms stays as
    // it is.
    auto limit = std::min<Duration>(timeout, kSentinelLimit);
    std::string tried;
    for (const auto& sentinel : sentinels()) {
        auto answer = co_await ask(ex, sentinel, limit);
        if (answer) {
            auto master = adopt(*answer, &sentinel);
            master.named_by = sentinel;
            co_return master;
        }
        // Each failure is collected with its address, so the final error says why every Sentinel
        // was passed over.
        tried += fmt::format(
            "{}{} ({})", tried.empty() ? "" : ", ", address_text(sentinel), answer.error().message);
    }
    co_return RedisError{
        RedisError::Kind::Io,
        fmt::format("no Sentinel named the Redis master '{}'; tried {}", options_.master, tried)};
}

// Opens a connection for this one query. The address is taken by value because the coroutine keeps
// using it after it has suspended.
net::awaitable<RedisResult<SentinelAddress>> Sentinel::ask(Executor ex,
                                                           SentinelAddress sentinel,
                                                           Duration timeout) {
    // Sentinel connections count in counters of their own, not in the data client's.
    auto conn = std::make_shared<Connection>(ex,
                                             sentinel_url(sentinel, options_),
                                             timeout,
                                             tcp_streams(),
                                             std::make_shared<ClientStats>());
    conn->start();
    auto ready = co_await conn->ready();
    if (!ready) {
        co_return ready.error();
    }
    Request request;
    // Both questions go out as one batch, so their replies come back in this order: the master at
    // index 0, the other Sentinels at index 1.
    request.push("SENTINEL", "get-master-addr-by-name", options_.master);
    request.push("SENTINEL", "sentinels", options_.master);
    auto replies = co_await conn->exec(std::move(request));
    // The connection is ended before the replies are examined, so each of the returns below leaves
    // it closed.
    conn->fail({RedisError::Kind::Io, "done with the Sentinel"});
    if (!replies) {
        co_return replies.error();
    }
    auto address = read_master_addr(std::move((*replies)[0]));
    if (!address) {
        co_return address.error();
    }
    if (!*address) {
        co_return RedisError{RedisError::Kind::Reply, "does not know the master"};
    }
    // The list is learned only from a Sentinel that knows the master. An error in this second
    // reply adds nothing and does not spoil the address.
    learn(read_sentinel_list(std::move((*replies)[1])));
    co_return std::move(**address);
}

// Holds one subscription at a time and moves to the next Sentinel when it ends. The list is
// fetched anew for each pass, so Sentinels learned meanwhile are included.
net::awaitable<void> Sentinel::listen(Executor ex) {
    auto self = shared_from_this();
    net::steady_timer pause(ex);
    while (!stopped_.load(std::memory_order_acquire)) {
        for (const auto& sentinel : sentinels()) {
            if (stopped_.load(std::memory_order_acquire)) {
                co_return;
            }
            co_await listen_once(ex, sentinel);
        }
        pause.expires_after(kResubscribePause);
        co_await pause.async_wait(kTuple);
    }
}

net::awaitable<void> Sentinel::listen_once(Executor ex, SentinelAddress sentinel) {
    auto socket = std::make_shared<net::ip::tcp::socket>(ex);
    {
        std::lock_guard lock(mutex_);
        // Weak: the socket must not outlive the subscriber and its executor.
        close_listener_ = [weak = std::weak_ptr<net::ip::tcp::socket>(socket), ex] {
            net::post(ex, [weak] {
                if (auto socket = weak.lock()) {
                    boost::system::error_code ignored;
                    socket->close(ignored);
                }
            });
        };
    }
    // The connect is bounded like a query's; the subscription then waits as long as it must.
    net::steady_timer limit(ex);
    limit.expires_after(kSentinelLimit);
    limit.async_wait([socket](boost::system::error_code ec) {
        if (!ec) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    });
    auto ec = co_await connect_tcp(*socket, sentinel_url(sentinel, options_));
    // Cancelling runs the handler with an error code, so it leaves the connected socket open.
    limit.cancel();
    // A `stop` that came before the hook above was stored had no way to close this socket; the
    // flag, which it sets first, is seen here.
    if (ec || stopped_.load(std::memory_order_acquire)) {
        co_return;
    }
    Request request;
    if (options_.password) {
        request.push("AUTH", *options_.password);
    }
    request.push("SUBSCRIBE", "+switch-master");
    std::vector<net::const_buffer> buffers;
    // The buffers point into `payload`, so both are locals that live until the write has
    // completed.
    auto payload = std::move(request).take_payload();
    payload.buffers(buffers);
    auto [wec, written] = co_await net::async_write(*socket, buffers, kTuple);
    if (wec) {
        co_return;
    }
    resp::Parser parser;
    std::vector<char> buffer(4096);
    for (;;) {
        auto [rec, n] = co_await socket->async_read_some(net::buffer(buffer), kTuple);
        if (rec) {
            co_return;
        }
        parser.feed(std::string_view(buffer.data(), n));
        // One read may bring several replies or only part of one, so replies are taken until the
        // parser needs more bytes.
        for (;;) {
            auto reply = parser.next();
            if (!reply) {
                co_return;
            }
            if (!*reply) {
                break;
            }
            if (error_text(**reply) != nullptr) {
                co_return;  // refused AUTH or SUBSCRIBE: try the next Sentinel
            }
            // The answer to AUTH is no array, and the confirmation of SUBSCRIBE ends in an
            // integer, so both fail to read as a list of strings and are skipped below.
            auto message = as_string_list(std::move(**reply));
            // ["message", "+switch-master", "name old-ip old-port new-ip new-port"]
            if (!message || message->size() != 3 || (*message)[0] != "message") {
                continue;
            }
            // The words are views into the message text, which outlives them in this pass of the
            // loop.
            std::vector<std::string_view> words;
            std::string_view text = (*message)[2];
            while (!text.empty()) {
                auto space = text.find(' ');
                words.push_back(text.substr(0, space));
                text =
                    space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
            }
            // The channel reports switches of every master the Sentinel watches, so the name is
            // compared. For "m h1 7000 h2 7001" the words at 3 and 4 give h2 and port 7001; an
            // unreadable port is ignored.
            if (words.size() == 5 && words[0] == options_.master) {
                if (auto port = read_port(words[4])) {
                    adopt({std::string(words[3]), *port}, nullptr);
                }
            }
        }
    }
}

void Sentinel::stop() {
    // The flag is set before the socket is closed, so when the pending read fails and
    // `listen_once` returns, `listen` sees it and ends instead of trying the next Sentinel.
    stopped_.store(true, std::memory_order_release);
    std::function<void()> close;
    {
        std::lock_guard lock(mutex_);
        close = close_listener_;
    }
    // The hook is empty if no subscription was ever attempted; if its socket is already gone, the
    // posted close does nothing.
    if (close) {
        close();
    }
}

}  // namespace velkor::redis
