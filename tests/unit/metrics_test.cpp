/*
 * Checks process metrics at both ends: raw kernel text parsed into numbers, and recorded events
 * rendered as scrape text. The parsers are fed fixed lines first, then the running process is read
 * for plausible values. The metrics tests call recording methods on one object and look for exact
 * lines in its scrape, so they depend on label order and number formatting. The last test records
 * from several threads at once and joins them before scraping.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/process_stats.hpp"

namespace velkor::metrics {
namespace {

using namespace std::chrono_literals;

// Counted from the S after the last parenthesis as field 1, the user ticks are field 12 (250), the
// system ticks 13 (75), the start time 20, the virtual size 21 and the resident pages 22.
// Splitting the whole line on spaces would shift these, because the name here has two spaces.
TEST(ProcessStats, StatLineFieldsAreCountedFromTheLastParenthesis) {
    // A command name with spaces and a parenthesis must not shift the fields.
    std::string line =
        "4242 (we ird) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 "
        "250 75 0 0 20 0 3 0 123456 987654321 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 "
        "17 1 0 0 0 0 0\n";
    auto f = parse_stat(line);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->utime_ticks, 250u);
    EXPECT_EQ(f->stime_ticks, 75u);
    EXPECT_EQ(f->start_ticks, 123456u);
    EXPECT_EQ(f->vsize_bytes, 987654321u);
    EXPECT_EQ(f->rss_pages, 2048u);

    // A line that ends before the needed fields gives no result rather than partial numbers. The
    // last one also has -5 in the user tick position, which is read as unsigned.
    for (const char* bad :
         {"", "4242 no parenthesis 1 2 3", "1 (x) S 1 2", "1 (x) S 1 2 3 4 5 6 7 8 9 10 -5 6"}) {
        EXPECT_FALSE(parse_stat(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);

    // Live values vary, so only lower bounds are checked. The start time must be in seconds since
    // the Unix epoch: 1.6e9 falls in September 2020.
    auto self = read_process_stats();
    EXPECT_GT(self.resident_bytes, 0);
    EXPECT_GT(self.open_fds, 2);
    EXPECT_GT(self.start_time_seconds, 1.6e9);
}

TEST(Metrics, ScrapeShowsRecordedValuesUnderFixedLabels) {
    // Requests name their route by its index in this list, so 0 is "/" and 1 is the topology
    // route.
    Metrics m({"/", "/v1/desired_topology/:agent_id"});
    // Route 0 gets 300us, 2ms and, from the 418 below, 1ms. Buckets are cumulative, so the one up
    // to 0.0005 holds 1 and the one up to 0.0025 holds all 3.
    m.request_done(0, 200, 300us);
    m.request_done(0, 200, 2ms);
    m.request_done(1, 422, 1ms);
    m.request_done(m.unmatched_route(), 404, 50us);
    m.request_done(99, 404, 50us);  // out of range counts as unmatched
    m.request_done(0, 418, 1ms);    // a code without a cell of its own
    m.connection_opened();
    m.connection_opened();
    m.connection_closed();
    m.command_done(RedisOutcome::ErrorReply, 80us);
    m.agent_registered();
    m.revision_issued();
    m.revision_issued();
    // The four numbers differ so that swapped gauges would show: 1 connecting, 2 open, 4 waiters,
    // 5 in flight.
    m.sample_redis_pool([] { return RedisPoolState{1, 2, 4, 5}; });

    auto text = m.scrape();
    // The newline closing each sample pins its whole value; without it a count of 2 would also
    // match 20.
    for (const char* line : {
             "velkor_http_requests_total{code=\"200\",route=\"/\"} 2\n",
             "velkor_http_requests_total{code=\"422\",route=\"/v1/desired_topology/:agent_id\"} "
             "1\n",
             "velkor_http_requests_total{code=\"404\",route=\"unmatched\"} 2\n",
             "velkor_http_requests_total{code=\"418\",route=\"/\"} 1\n",
             "velkor_http_request_duration_seconds_bucket{route=\"/\",le=\"0.0005\"} 1\n",
             "velkor_http_request_duration_seconds_bucket{route=\"/\",le=\"0.0025\"} 3\n",
             "velkor_http_request_duration_seconds_count{route=\"/\"} 3\n",
             "velkor_http_request_duration_seconds_bucket{route=\"/\",le=\"+Inf\"} 3\n",
             "velkor_http_open_connections 1\n",
             "velkor_redis_commands_total{outcome=\"error_reply\"} 1\n",
             "velkor_redis_commands_total{outcome=\"ok\"} 0\n",
             "velkor_redis_command_duration_seconds_bucket{le=\"0.0001\"} 1\n",
             "velkor_redis_connections{state=\"connecting\"} 1\n",
             "velkor_redis_connections{state=\"open\"} 2\n",
             "velkor_redis_connection_waiters 4\n",
             "velkor_redis_requests_in_flight 5\n",
             "velkor_redis_timeouts_total 0\n",
             "velkor_agents_registered_total 1\n",
             "velkor_agents_cleaned_up_total 0\n",
             "velkor_entity_revisions_total 2\n",
             "velkor_log_lines_dropped_total 0\n",
             "velkor_build_info{version=\"" VELKOR_VERSION "\"} 1\n",
             "# TYPE process_cpu_seconds_total counter\n",
             "# TYPE velkor_http_request_duration_seconds histogram\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Status codes never seen make no series.
    EXPECT_EQ(text.find("code=\"500\""), std::string::npos);
}

// 8 threads times 1000 rounds must give exactly 8000, and 8000 requests of 1ms a sum of 8 seconds.
// A lost update would lower one of them.
TEST(Metrics, RecordsFromManyThreadsAddUp) {
    Metrics m({"/heartbeat"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&m] {
            for (int i = 0; i < 1000; ++i) {
                m.request_done(0, 200, 1ms);
                m.command_done(RedisOutcome::Ok, 100us);
            }
        });
    }
    // Joining first makes every record visible to the scrape, and a thread destroyed while still
    // joinable would end the process.
    for (auto& t : threads) {
        t.join();
    }
    auto text = m.scrape();
    for (const char* line :
         {"velkor_http_requests_total{code=\"200\",route=\"/heartbeat\"} 8000\n",
          "velkor_http_request_duration_seconds_count{route=\"/heartbeat\"} 8000\n",
          "velkor_http_request_duration_seconds_sum{route=\"/heartbeat\"} 8\n",
          "velkor_redis_commands_total{outcome=\"ok\"} 8000\n",
          "velkor_redis_command_duration_seconds_count 8000\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

}  // namespace
}  // namespace velkor::metrics
