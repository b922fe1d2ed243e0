#include "store/redis_repo.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

namespace velkor::store {

Result<RedisRepo> RedisRepo::create(std::string redis_url,
                                    LuaScripts scripts,
                                    redis::Executor ex,
                                    redis::ClientOptions options,
                                    std::optional<redis::Executor> bulk) {
    return create(std::move(redis_url),
                  std::move(scripts),
                  std::span<const redis::Executor>(&ex, 1),
                  std::move(options),
                  std::move(bulk));
}

Result<RedisRepo> RedisRepo::create(std::string redis_url,
                                    LuaScripts scripts,
                                    std::span<const redis::Executor> executors,
                                    redis::ClientOptions options,
                                    std::optional<redis::Executor> bulk,
                                    std::shared_ptr<metrics::Metrics> metrics) {
    auto url = redis::parse_redis_url(redis_url);
    if (!url) {
        return AppError::internal("Failed to create Redis pool: " + url.error().message);
    }
    if (executors.empty()) {
        return AppError::internal("Failed to create Redis pool: no executor to run it on");
    }
    // Every client shares the counters and the reachability made here.
    options.shared_stats();
    if (metrics) {
        options.observer = metrics;
    }
    redis::Executor bulk_ex = bulk.value_or(executors.front());
    std::vector<std::shared_ptr<redis::Client>> clients;
    std::shared_ptr<redis::Client> bulk_client;
    clients.reserve(executors.size());
    for (const auto& ex : executors) {
        clients.push_back(redis::Client::create(ex, *url, options));
        if (ex == bulk_ex) {
            bulk_client = clients.back();
        }
    }
    if (!bulk_client) {
        bulk_client = redis::Client::create(bulk_ex, *url, options);
    }
    return RedisRepo(std::make_shared<const Shared>(Shared{std::move(metrics),
                                                           std::move(redis_url),
                                                           std::move(clients),
                                                           std::move(scripts),
                                                           net::any_io_executor(bulk_ex),
                                                           std::move(bulk_client)}));
}

void RedisRepo::close() const {
    const redis::RedisError stopping{redis::RedisError::Kind::Io, "the server is stopping"};
    for (const auto& client : shared_->clients) {
        client->close(stopping);
    }
    shared_->bulk_client->close(stopping);
}

RedisRepo RedisRepo::for_shard(std::size_t shard) const {
    RedisRepo copy = *this;
    copy.shard_ = shard % shared_->clients.size();
    return copy;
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

net::awaitable<Result<redis::Lease>> RedisRepo::conn(redis::Lane lane) const {
    auto& client = lane == redis::Lane::Bulk ? shared_->bulk_client : shared_->clients[shard_];
    if (auto open = client->try_acquire(lane)) {
        co_return std::move(*open);
    }
    auto conn = co_await client->acquire(lane);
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

AppError redis_failure(const redis::RedisError& e) {
    // A command that was written may have run: the answer must not say that it failed.
    return AppError::redis(e.sent() ? e.outcome_unknown : e.message);
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace velkor::store
