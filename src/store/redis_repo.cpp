#include "store/redis_repo.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "redis/tls_context.hpp"

namespace velkor::store {

Result<RedisRepo> RedisRepo::create(std::string redis_url,
                                    LuaScripts scripts,
                                    net::any_io_executor ex,
                                    const redis::TlsOptions& tls) {
    auto url = redis::parse_redis_url(redis_url);
    if (!url) {
        return AppError::internal("Failed to create Redis pool: " + url.error().message);
    }
    std::shared_ptr<net::ssl::context> tls_context;
    if (url->tls) {
        auto made = redis::make_tls_context(tls);
        if (!made) {
            return AppError::internal("Failed to create Redis pool: " + made.error().message);
        }
        tls_context = std::move(*made);
    }
    auto pool = redis::ConnectionPool::create(
        std::move(ex), std::move(*url), 2 * available_cpus(), std::move(tls_context));
    return RedisRepo(std::make_shared<const Shared>(
        Shared{std::move(redis_url), std::move(pool), std::move(scripts)}));
}

std::string RedisRepo::scoped_key(const std::optional<std::string>& scope,
                                  std::span<const std::string_view> parts) {
    std::string key;
    std::size_t size = scope ? scope->size() + 1 : 0;
    for (auto p : parts) {
        size += p.size() + 1;
    }
    key.reserve(size);
    if (scope && !scope->empty()) {
        key.append(*scope);
        key.push_back(':');
    }
    bool first = true;
    for (auto p : parts) {
        if (!first) {
            key.push_back(':');
        }
        first = false;
        key.append(p);
    }
    return key;
}

std::string RedisRepo::escape_glob(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> RedisRepo::escape_scope(const std::optional<std::string>& scope) {
    if (!scope) {
        return std::nullopt;
    }
    return escape_glob(*scope);
}

net::awaitable<Result<redis::PooledConnection>> RedisRepo::conn() const {
    auto conn = co_await shared_->pool->acquire();
    if (!conn) {
        co_return AppError::internal("Redis pool: " + conn.error().message);
    }
    co_return std::move(*conn);
}

RedisRepo RedisRepo::with_span(const log::Span* span) const {
    RedisRepo copy = *this;
    copy.span_ = span;
    return copy;
}

std::vector<std::string_view> eval_command(std::string_view script,
                                           const std::string& numkeys,
                                           std::span<const std::string_view> keys,
                                           std::span<const std::string_view> args) {
    std::vector<std::string_view> command;
    command.reserve(3 + keys.size() + args.size());
    command.push_back("EVAL");
    command.push_back(script);
    command.push_back(numkeys);
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

net::awaitable<redis::RedisResult<std::int64_t>> run_eval(redis::PooledConnection& conn,
                                                          std::vector<std::string_view> command) {
    auto reply = co_await conn->exec(command);
    if (!reply) {
        co_return reply.error();
    }
    co_return redis::as_integer(std::move(*reply));
}

net::awaitable<redis::RedisResult<std::int64_t>> eval_integer(redis::PooledConnection& conn,
                                                              std::string_view script,
                                                              std::vector<std::string_view> keys,
                                                              std::vector<std::string_view> args) {
    const std::string numkeys = std::to_string(keys.size());
    co_return co_await run_eval(conn, eval_command(script, numkeys, keys, args));
}

AppError redis_failure(const redis::RedisError& e) {
    return AppError::redis(e.message);
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace velkor::store
