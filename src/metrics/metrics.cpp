#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>

#include "log/logger.hpp"
#include "metrics/process_stats.hpp"

namespace velkor::metrics {

namespace {

namespace prom = prometheus;

// 100 µs to 10 s: a request answered from memory up to one that waited out a slow Redis.
const prom::Histogram::BucketBoundaries kHttpBuckets = {0.0001,
                                                        0.00025,
                                                        0.0005,
                                                        0.001,
                                                        0.0025,
                                                        0.005,
                                                        0.01,
                                                        0.025,
                                                        0.05,
                                                        0.1,
                                                        0.25,
                                                        0.5,
                                                        1,
                                                        2.5,
                                                        5,
                                                        10};

// A loopback round trip takes tens of microseconds, so Redis starts lower.
const prom::Histogram::BucketBoundaries kRedisBuckets = {0.00005,
                                                         0.0001,
                                                         0.00025,
                                                         0.0005,
                                                         0.001,
                                                         0.0025,
                                                         0.005,
                                                         0.01,
                                                         0.025,
                                                         0.05,
                                                         0.1,
                                                         0.25,
                                                         0.5,
                                                         1,
                                                         2.5,
                                                         5,
                                                         10};

constexpr unsigned kMaxStatus = 600;

double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

prom::ClientMetric gauge_value(double v) {
    prom::ClientMetric m;
    m.gauge.value = v;
    return m;
}

prom::ClientMetric counter_value(double v) {
    prom::ClientMetric m;
    m.counter.value = v;
    return m;
}

prom::MetricFamily family(std::string name,
                          std::string help,
                          prom::MetricType type,
                          std::vector<prom::ClientMetric> samples) {
    return prom::MetricFamily{std::move(name), std::move(help), type, std::move(samples)};
}

}  // namespace

struct Metrics::Impl {
    std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();
    std::vector<std::string> route_labels;

    prom::Family<prom::Counter>& requests;
    // Counter children by route and status, created on a status's first use and read without a
    // lock afterwards.
    std::vector<std::unique_ptr<std::array<std::atomic<prom::Counter*>, kMaxStatus>>> by_status;
    std::mutex create_mutex;
    std::vector<prom::Histogram*> latency;
    prom::Gauge& open_connections;

    std::array<prom::Counter*, 4> redis_outcomes{};
    prom::Histogram& redis_latency;
    prom::Counter& redis_timeouts;

    prom::Counter& agents_registered;
    prom::Counter& agents_cleaned_up;
    prom::Counter& revisions;

    std::mutex source_mutex;
    std::function<RedisPoolState()> pool_source;

    explicit Impl(const std::vector<std::string_view>& routes)
        : requests(prom::BuildCounter()
                       .Name("velkor_http_requests_total")
                       .Help("HTTP requests answered, by route pattern and status code")
                       .Register(*registry)),
          open_connections(prom::BuildGauge()
                               .Name("velkor_http_open_connections")
                               .Help("HTTP connections open now")
                               .Register(*registry)
                               .Add({})),
          redis_latency(prom::BuildHistogram()
                            .Name("velkor_redis_command_duration_seconds")
                            .Help("Round trip of one Redis command, from sending it to its reply")
                            .Register(*registry)
                            .Add({}, kRedisBuckets)),
          redis_timeouts(prom::BuildCounter()
                             .Name("velkor_redis_timeouts_total")
                             .Help("Redis waits that ran out of time: connecting, a reply, or a "
                                   "free connection")
                             .Register(*registry)
                             .Add({})),
          agents_registered(prom::BuildCounter()
                                .Name("velkor_agents_registered_total")
                                .Help("Peer agents registered")
                                .Register(*registry)
                                .Add({})),
          agents_cleaned_up(prom::BuildCounter()
                                .Name("velkor_agents_cleaned_up_total")
                                .Help("Peer agents whose registration was removed by a cleanup")
                                .Register(*registry)
                                .Add({})),
          revisions(prom::BuildCounter()
                        .Name("velkor_entity_revisions_total")
                        .Help("Entity revisions issued by registrations and removals")
                        .Register(*registry)
                        .Add({})) {
        for (auto r : routes) {
            route_labels.emplace_back(r);
        }
        route_labels.emplace_back(kUnmatchedRoute);

        auto& durations = prom::BuildHistogram()
                              .Name("velkor_http_request_duration_seconds")
                              .Help(
                                  "Time from a request's header read to its answer written, "
                                  "by route pattern")
                              .Register(*registry);
        for (const auto& label : route_labels) {
            latency.push_back(&durations.Add({{"route", label}}, kHttpBuckets));
            by_status.push_back(
                std::make_unique<std::array<std::atomic<prom::Counter*>, kMaxStatus>>());
        }

        auto& commands = prom::BuildCounter()
                             .Name("velkor_redis_commands_total")
                             .Help(
                                 "Redis commands by outcome: ok, error_reply (the server "
                                 "refused it), failed (I/O or protocol), timeout")
                             .Register(*registry);
        redis_outcomes = {&commands.Add({{"outcome", "ok"}}),
                          &commands.Add({{"outcome", "error_reply"}}),
                          &commands.Add({{"outcome", "failed"}}),
                          &commands.Add({{"outcome", "timeout"}})};

        prom::BuildGauge()
            .Name("velkor_build_info")
            .Help("Always 1; the labels tell the running build")
            .Register(*registry)
            .Add({{"version", VELKOR_VERSION}})
            .Set(1);
    }

    prom::Counter& status_counter(std::size_t route, unsigned status) {
        auto& slot = (*by_status[route])[status];
        if (auto* c = slot.load(std::memory_order_acquire)) {
            return *c;
        }
        std::lock_guard lock(create_mutex);
        auto* c = slot.load(std::memory_order_relaxed);
        if (c == nullptr) {
            c = &requests.Add({{"route", route_labels[route]}, {"code", std::to_string(status)}});
            slot.store(c, std::memory_order_release);
        }
        return *c;
    }

    std::vector<prom::MetricFamily> sampled() {
        std::vector<prom::MetricFamily> out;
        std::function<RedisPoolState()> source;
        {
            std::lock_guard lock(source_mutex);
            source = pool_source;
        }
        if (source) {
            RedisPoolState s = source();
            std::size_t idle = std::min(s.idle, s.open);
            auto in_use = gauge_value(static_cast<double>(s.open - idle));
            in_use.label = {{"state", "in_use"}};
            auto idle_sample = gauge_value(static_cast<double>(idle));
            idle_sample.label = {{"state", "idle"}};
            out.push_back(family("velkor_redis_connections",
                                 "Connections of the Redis client: lent to an operation "
                                 "(in_use) or waiting in the pool (idle)",
                                 prom::MetricType::Gauge,
                                 {in_use, idle_sample}));
            out.push_back(family("velkor_redis_connection_waiters",
                                 "Operations waiting for a free Redis connection",
                                 prom::MetricType::Gauge,
                                 {gauge_value(static_cast<double>(s.waiting))}));
        }
        out.push_back(family("velkor_log_lines_dropped_total",
                             "Log lines lost instead of holding a request back",
                             prom::MetricType::Counter,
                             {counter_value(static_cast<double>(log::dropped_lines()))}));

        ProcessStats p = read_process_stats();
        out.push_back(family("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.",
                             prom::MetricType::Counter,
                             {counter_value(p.cpu_seconds)}));
        out.push_back(family("process_resident_memory_bytes",
                             "Resident memory size in bytes.",
                             prom::MetricType::Gauge,
                             {gauge_value(p.resident_bytes)}));
        out.push_back(family("process_virtual_memory_bytes",
                             "Virtual memory size in bytes.",
                             prom::MetricType::Gauge,
                             {gauge_value(p.virtual_bytes)}));
        out.push_back(family("process_open_fds",
                             "Number of open file descriptors.",
                             prom::MetricType::Gauge,
                             {gauge_value(p.open_fds)}));
        out.push_back(family("process_max_fds",
                             "Maximum number of open file descriptors.",
                             prom::MetricType::Gauge,
                             {gauge_value(p.max_fds)}));
        out.push_back(family("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.",
                             prom::MetricType::Gauge,
                             {gauge_value(p.start_time_seconds)}));
        return out;
    }
};

Metrics::Metrics(const std::vector<std::string_view>& routes)
    : routes_(routes.size()), impl_(std::make_unique<Impl>(routes)) {}

Metrics::~Metrics() = default;

void Metrics::request_done(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed) {
    if (route > routes_) {
        route = routes_;
    }
    if (status >= kMaxStatus) {
        status = 500;  // never sent; kept in range rather than trusted
    }
    impl_->status_counter(route, status).Increment();
    impl_->latency[route]->Observe(seconds(elapsed));
}

void Metrics::connection_opened() {
    impl_->open_connections.Increment();
}

void Metrics::connection_closed() {
    impl_->open_connections.Decrement();
}

void Metrics::redis_command(RedisOutcome outcome, std::chrono::nanoseconds round_trip) {
    impl_->redis_outcomes[static_cast<std::size_t>(outcome)]->Increment();
    impl_->redis_latency.Observe(seconds(round_trip));
}

void Metrics::redis_timeout() {
    impl_->redis_timeouts.Increment();
}

void Metrics::sample_redis_pool(std::function<RedisPoolState()> source) {
    std::lock_guard lock(impl_->source_mutex);
    impl_->pool_source = std::move(source);
}

void Metrics::agent_registered() {
    impl_->agents_registered.Increment();
}

void Metrics::agent_cleaned_up() {
    impl_->agents_cleaned_up.Increment();
}

void Metrics::revision_issued() {
    impl_->revisions.Increment();
}

std::string Metrics::scrape() const {
    auto families = impl_->registry->Collect();
    auto more = impl_->sampled();
    families.insert(
        families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return prom::TextSerializer().Serialize(families);
}

}  // namespace velkor::metrics
