/*
 * Gathers the service's figures and renders them as Prometheus text. Requests and Redis commands
 * are recorded as relaxed atomic additions in one of a fixed set of shards, chosen per thread, and
 * the shards are summed only when a scrape asks. Rarer events go straight to counters and a gauge
 * held by the registry. A scrape collects the registry first, then appends families built on the
 * spot from the shards, the Redis pool callback, the logger and the process statistics. Routes are
 * identified throughout by their position in the list given to the constructor, with one extra
 * position for unmatched requests.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include "log/logger.hpp"
#include "metrics/process_stats.hpp"

namespace velkor::metrics {

namespace {

namespace prom = prometheus;

// 100 µs to 10 s: a request answered from memory up to one that waited out a slow Redis.
const std::vector<double> kHttpBuckets = {0.0001,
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
const std::vector<double> kRedisBuckets = {0.00005,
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

// Exclusive upper bound for a status and the size of the lookup table indexed by it, so a status
// must be brought below this before it reaches count_request.
constexpr unsigned kMaxStatus = 600;

// The status codes this service answers with get a cell of their own in every shard; any other
// code (none today) takes the slow path under a lock.
constexpr std::array<unsigned, 12> kCommonStatus = {
    200, 400, 404, 405, 408, 409, 413, 415, 422, 500, 503, 504};
// One past the last valid cell, 12 with the present list. It has to fit the std::uint8_t entries
// of status_cell.
constexpr std::size_t kNoCell = kCommonStatus.size();

// Recording on the request path touches only the calling thread's shard, so two threads never
// fight over one cache line; a scrape adds the shards up.
constexpr std::size_t kShards = 16;

// A histogram being recorded. Each count covers its own bucket alone, so an observation touches
// one count and the sum; the cumulative form Prometheus expects is made at scrape time by
// add_histogram.
struct HistogramCells {
    // Atomics can be neither copied nor moved, so the vector gets its final size here and cannot
    // grow later.
    explicit HistogramCells(std::size_t buckets) : counts(buckets + 1) {}
    std::vector<std::atomic<std::uint64_t>> counts;  // per bucket, the last one is +Inf
    std::atomic<std::uint64_t> sum_ns{0};

    void observe(const std::vector<double>& bounds, std::chrono::nanoseconds d) {
        double s = std::chrono::duration<double>(d).count();
        // Finds the first bound not below the duration, which makes the bounds inclusive upper
        // limits. With kHttpBuckets, 3 ms lies above 0.0025 and falls in index 5 (0.005); 12 s is
        // above every bound, so the result is 16, the extra +Inf count.
        auto i = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), s) -
                                          bounds.begin());
        counts[i].fetch_add(1, std::memory_order_relaxed);
        // A negative duration counts in the first bucket but adds nothing to the sum, because cast
        // to unsigned it would become an enormous number. Whole nanoseconds keep this an integer
        // addition; the conversion to seconds waits until the scrape.
        sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)),
                         std::memory_order_relaxed);
    }
};

// The figures of one route within one shard. It is default-constructible because Shard creates its
// routes by count, in place.
struct RouteCells {
    RouteCells() : latency(kHttpBuckets.size()) {}
    // Parallel to kCommonStatus: the cell at index 2 counts answers with status 404.
    std::array<std::atomic<std::uint64_t>, kCommonStatus.size()> by_status{};
    HistogramCells latency;
};

// The alignment also rounds the size up to a multiple of 64, so the counters stored directly in
// one shard do not share a 64-byte cache line with those of another.
struct alignas(64) Shard {
    // Inside the parentheses `routes` is the parameter, a count that must include the extra entry
    // for unmatched requests.
    explicit Shard(std::size_t routes) : routes(routes), redis_latency(kRedisBuckets.size()) {}
    std::vector<RouteCells> routes;
    // Indexed by the numeric value of RedisOutcome; add_recorded names the four positions in the
    // same order.
    std::array<std::atomic<std::uint64_t>, 4> redis_outcomes{};
    HistogramCells redis_latency;
};

// Numbers threads in the order they first record something and keeps that number for the thread's
// life. The seventeenth thread draws 16, which wraps to shard 0 and is shared with the first, so a
// shard may have several writers and its cells must stay atomic.
std::size_t this_thread_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return mine;
}

// Turns per-bucket counts into the running totals of a Prometheus histogram. With two bounds and
// counts of 2, 0 and 3, the buckets become 2, 2 and 5, the last one under +Inf. `counts` must be
// exactly one longer than `bounds`.
void add_histogram(prom::ClientMetric& m,
                   const std::vector<double>& bounds,
                   const std::vector<std::uint64_t>& counts,
                   std::uint64_t sum_ns) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        m.histogram.bucket.push_back(
            {cumulative, i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
    }
    // Taken from the same running total as the +Inf bucket, so the two agree even if requests were
    // being recorded while the shards were read. The sum is loaded separately and may be slightly
    // ahead or behind.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = static_cast<double>(sum_ns) / 1e9;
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

// Holds everything behind Metrics. The labels, the status table and the shards are laid out in the
// constructor and keep their shape afterwards, so recording reads them without a lock; only the
// map of unusual statuses and the pool callback need a mutex.
struct Metrics::Impl {
    // Must stay declared before the metric references below: members are initialised in
    // declaration order, and those initialisers register with this registry.
    std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();
    std::vector<std::string> route_labels;
    // Maps a status directly to its index in kCommonStatus, or to kNoCell, so the request path
    // needs no search.
    std::array<std::uint8_t, kMaxStatus> status_cell{};
    std::vector<std::unique_ptr<Shard>> shards;

    std::mutex other_mutex;
    // Keyed by route index and status, for statuses without a cell of their own. Guarded by
    // other_mutex.
    std::map<std::pair<std::size_t, unsigned>, std::uint64_t> other_status;

    // These references point at objects owned by the registry, which this struct keeps alive.
    // Adding an empty label set gives each family a single unlabelled series that is exported from
    // the start, at zero.
    prom::Gauge& open_connections;
    prom::Counter& tls_handshake_failures;
    prom::Counter& agents_registered;
    prom::Counter& agents_cleaned_up;
    prom::Counter& revisions;

    std::mutex source_mutex;
    // Empty until sample_redis_pool sets it. Guarded by source_mutex.
    std::function<RedisPoolState()> pool_source;

    explicit Impl(const std::vector<std::string_view>& routes)
        : open_connections(prom::BuildGauge()
                               .Name("velkor_http_open_connections")
                               .Help("HTTP connections open now")
                               .Register(*registry)
                               .Add({})),
          tls_handshake_failures(prom::BuildCounter()
                                     .Name("velkor_http_tls_handshake_failures_total")
                                     .Help("HTTPS connections whose TLS handshake failed")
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
        // Goes last so that its index equals the number of real routes, the value request_done
        // substitutes for an index out of range.
        route_labels.emplace_back(kUnmatchedRoute);
        // The fill has to come before the loop: a zero left in the table would mean cell 0 and
        // count that status as 200.
        status_cell.fill(static_cast<std::uint8_t>(kNoCell));
        for (std::size_t i = 0; i < kCommonStatus.size(); ++i) {
            status_cell[kCommonStatus[i]] = static_cast<std::uint8_t>(i);
        }
        // The shards are sized from route_labels, so this must follow the loop and the unmatched
        // label above.
        for (std::size_t i = 0; i < kShards; ++i) {
            shards.push_back(std::make_unique<Shard>(route_labels.size()));
        }
        prom::BuildGauge()
            .Name("velkor_build_info")
            .Help("Always 1; the labels tell the running build")
            .Register(*registry)
            .Add({{"version", VELKOR_VERSION}})
            .Set(1);
    }

    Shard& shard() { return *shards[this_thread_shard()]; }

    // Expects a route index within route_labels and a status below kMaxStatus, as request_done
    // ensures; neither is checked again before indexing.
    void count_request(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed) {
        Shard& sh = shard();
        RouteCells& cells = sh.routes[route];
        std::size_t cell = status_cell[status];
        // A 404 finds cell 2 and costs one atomic addition. A 502 finds kNoCell and goes to the
        // map, which all threads share.
        if (cell != kNoCell) {
            cells.by_status[cell].fetch_add(1, std::memory_order_relaxed);
        } else {
            std::lock_guard lock(other_mutex);
            ++other_status[{route, status}];
        }
        // Runs outside the lock and for both branches, so a route's histogram covers unusual
        // statuses too.
        cells.latency.observe(kHttpBuckets, elapsed);
    }

    // The shards' request and command figures as families.
    void add_recorded(std::vector<prom::MetricFamily>& out) {
        // Has the shape of the entries in other_status, so counts from the cells and from the map
        // end up in one list and are labelled by one loop.
        std::vector<std::pair<std::pair<std::size_t, unsigned>, std::uint64_t>> requests;
        std::vector<prom::ClientMetric> durations;
        for (std::size_t r = 0; r < route_labels.size(); ++r) {
            std::array<std::uint64_t, kCommonStatus.size()> by_status{};
            std::vector<std::uint64_t> buckets(kHttpBuckets.size() + 1);
            std::uint64_t sum_ns = 0;
            // The loads are relaxed while other threads keep recording, so the totals are not a
            // snapshot of a single instant. The cells only grow, and whatever this pass misses
            // shows up in the next scrape.
            for (const auto& sh : shards) {
                const RouteCells& cells = sh->routes[r];
                for (std::size_t c = 0; c < by_status.size(); ++c) {
                    by_status[c] += cells.by_status[c].load(std::memory_order_relaxed);
                }
                for (std::size_t b = 0; b < buckets.size(); ++b) {
                    buckets[b] += cells.latency.counts[b].load(std::memory_order_relaxed);
                }
                sum_ns += cells.latency.sum_ns.load(std::memory_order_relaxed);
            }
            for (std::size_t c = 0; c < by_status.size(); ++c) {
                // Combinations that never occurred are left out, so a route and code pair first
                // appears with its first request. The duration histogram below is exported for
                // each route even when it is all zeros.
                if (by_status[c] != 0) {
                    requests.push_back({{r, kCommonStatus[c]}, by_status[c]});
                }
            }
            prom::ClientMetric m;
            m.label = {{"route", route_labels[r]}};
            add_histogram(m, kHttpBuckets, buckets, sum_ns);
            durations.push_back(std::move(m));
        }
        {
            // Held just for the copy, since a request with an unusual status waits on the same
            // mutex.
            std::lock_guard lock(other_mutex);
            // A status with a cell never enters the map, so this cannot add a second sample with
            // the same route and code.
            requests.insert(requests.end(), other_status.begin(), other_status.end());
        }
        std::vector<prom::ClientMetric> request_samples;
        for (const auto& [key, n] : requests) {
            auto m = counter_value(static_cast<double>(n));
            m.label = {{"code", std::to_string(key.second)}, {"route", route_labels[key.first]}};
            request_samples.push_back(std::move(m));
        }
        out.push_back(family("velkor_http_requests_total",
                             "HTTP requests answered, by route pattern and status code",
                             prom::MetricType::Counter,
                             std::move(request_samples)));
        out.push_back(family("velkor_http_request_duration_seconds",
                             "Time from a request's header read to its answer written, by route "
                             "pattern",
                             prom::MetricType::Histogram,
                             std::move(durations)));

        std::array<std::uint64_t, 4> outcomes{};
        std::vector<std::uint64_t> buckets(kRedisBuckets.size() + 1);
        std::uint64_t sum_ns = 0;
        // Redis figures have no route, so one pass over the shards yields a single set of outcomes
        // and one histogram.
        for (const auto& sh : shards) {
            for (std::size_t o = 0; o < outcomes.size(); ++o) {
                outcomes[o] += sh->redis_outcomes[o].load(std::memory_order_relaxed);
            }
            for (std::size_t b = 0; b < buckets.size(); ++b) {
                buckets[b] += sh->redis_latency.counts[b].load(std::memory_order_relaxed);
            }
            sum_ns += sh->redis_latency.sum_ns.load(std::memory_order_relaxed);
        }
        std::vector<prom::ClientMetric> outcome_samples;
        // The order must follow the numeric values of RedisOutcome, because command_done uses
        // those as the index. Reordering one side alone would silently swap the labels.
        const std::array<const char*, 4> names = {"ok", "error_reply", "failed", "timeout"};
        // Unlike the request codes, all four outcomes are exported even at zero.
        for (std::size_t o = 0; o < outcomes.size(); ++o) {
            auto m = counter_value(static_cast<double>(outcomes[o]));
            m.label = {{"outcome", names[o]}};
            outcome_samples.push_back(std::move(m));
        }
        out.push_back(family("velkor_redis_commands_total",
                             "Redis commands by outcome: ok, error_reply (the server refused it), "
                             "failed (I/O or protocol), timeout",
                             prom::MetricType::Counter,
                             std::move(outcome_samples)));
        prom::ClientMetric latency;
        add_histogram(latency, kRedisBuckets, buckets, sum_ns);
        out.push_back(family("velkor_redis_command_duration_seconds",
                             "Round trip of one Redis command, from sending it to its reply",
                             prom::MetricType::Histogram,
                             {std::move(latency)}));
    }

    // Builds the families that the registry does not hold. Values owned elsewhere are read at this
    // moment and not kept between scrapes.
    std::vector<prom::MetricFamily> sampled() {
        std::vector<prom::MetricFamily> out;
        add_recorded(out);
        std::function<RedisPoolState()> source;
        {
            // The callback is copied under the lock and called after it is released. A slow source
            // therefore does not block sample_redis_pool, and a source that itself calls
            // sample_redis_pool does not deadlock.
            std::lock_guard lock(source_mutex);
            source = pool_source;
        }
        // Without a source the pool families are absent altogether instead of showing zeros, which
        // would read as Redis being down.
        if (source) {
            // One call supplies all the pool families below, so they describe the same returned
            // state.
            RedisPoolState s = source();
            auto connecting = gauge_value(static_cast<double>(s.connecting));
            connecting.label = {{"state", "connecting"}};
            auto open = gauge_value(static_cast<double>(s.open));
            open.label = {{"state", "open"}};
            out.push_back(family("velkor_redis_connections",
                                 "Connections of the Redis client: being opened (connecting) "
                                 "or open and carrying requests (open)",
                                 prom::MetricType::Gauge,
                                 {connecting, open}));
            out.push_back(family("velkor_redis_connection_waiters",
                                 "Operations waiting for a Redis connection to open",
                                 prom::MetricType::Gauge,
                                 {gauge_value(static_cast<double>(s.waiting))}));
            out.push_back(
                family("velkor_redis_up",
                       "1 while Redis answers; 0 from a failed connection to the next reply",
                       prom::MetricType::Gauge,
                       {gauge_value(s.up ? 1.0 : 0.0)}));
            out.push_back(family("velkor_redis_requests_in_flight",
                                 "Requests sent or queued to Redis and not yet answered",
                                 prom::MetricType::Gauge,
                                 {gauge_value(static_cast<double>(s.in_flight))}));
            // The running total is kept by the source, and so is that of the master switches
            // below. Both are exported as counters, so the source should only ever raise them.
            out.push_back(family("velkor_redis_timeouts_total",
                                 "Redis waits that ran out of time: connecting, a reply, or a "
                                 "free connection",
                                 prom::MetricType::Counter,
                                 {counter_value(static_cast<double>(s.timeouts))}));
            out.push_back(family("velkor_redis_master_switches_total",
                                 "Changes of the Redis master followed through the Sentinels",
                                 prom::MetricType::Counter,
                                 {counter_value(static_cast<double>(s.master_switches))}));
        }
        // The logger keeps this count itself, for the whole process, so it is read here and not
        // recorded through Metrics.
        out.push_back(family("velkor_log_lines_dropped_total",
                             "Log lines lost instead of holding a request back",
                             prom::MetricType::Counter,
                             {counter_value(static_cast<double>(log::dropped_lines()))}));

        // Read once per scrape, so the process families below come from the same reading.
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

// The names are copied into the labels, so the caller's strings need not outlive this call. The
// order of `routes` fixes the indices that request_done expects.
Metrics::Metrics(const std::vector<std::string_view>& routes)
    : routes_(routes.size()), impl_(std::make_unique<Impl>(routes)) {}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
Metrics::~Metrics() = default;

// Brings both indices into range before anything is looked up. With three routes the indices 0 to
// 2 are real and 3 means unmatched, so a 7 is counted as 3.
void Metrics::request_done(std::size_t route, unsigned status, std::chrono::nanoseconds elapsed) {
    if (route > routes_) {
        route = routes_;
    }
    // The status table ends at kMaxStatus, so 600 or more would read past it; such a request is
    // counted under 500. Smaller values pass unchanged, even ones that are not real status codes.
    if (status >= kMaxStatus) {
        status = 500;  // never sent; kept in range rather than trusted
    }
    impl_->count_request(route, status, elapsed);
}

void Metrics::connection_opened() {
    impl_->open_connections.Increment();
}

// Must be called once for each connection_opened, or the gauge drifts for the rest of the
// process's life.
void Metrics::connection_closed() {
    impl_->open_connections.Decrement();
}

void Metrics::tls_handshake_failed() {
    impl_->tls_handshake_failures.Increment();
}

// Records the round trip whatever the outcome was, so failed and timed-out commands also shape the
// latency histogram. The outcome is used as an index unchecked and must be one of four values, 0
// to 3.
void Metrics::command_done(RedisOutcome outcome, std::chrono::nanoseconds round_trip) {
    Shard& sh = impl_->shard();
    sh.redis_outcomes[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    sh.redis_latency.observe(kRedisBuckets, round_trip);
}

// Replaces any earlier source; an empty function removes the pool families from later scrapes. A
// scrape that has already copied the old source may still call it after this returns, so whatever
// it captures must remain valid until then.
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

// Joins the registry's families with the sampled ones and serialises them together. A name must
// come from only one of the two, or the text would contain that family twice. The method can be
// const although sampling takes locks, because constness does not extend through the pointer to
// Impl.
std::string Metrics::scrape() const {
    auto families = impl_->registry->Collect();
    auto more = impl_->sampled();
    families.insert(
        families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return prom::TextSerializer().Serialize(families);
}

}  // namespace velkor::metrics
