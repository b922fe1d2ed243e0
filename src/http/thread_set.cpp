#include "http/thread_set.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "util/cpus.hpp"

namespace velkor::http {

namespace {

// The listings' thread yields to the request threads whenever they have work: at the lowest
// priority, not merely a lower one. At 10 it still took some 40 % of a processor beside a million
// agents' heartbeats and four streaming listings, and one request thread served 14,000-16,000
// heartbeats a second; at 19, 17,000-18,000 (docs/benchmarks.md). Listings still use every cycle
// the request threads leave idle.
constexpr int kBulkNice = 19;

}  // namespace

// An `io_context` run by one thread, which can drop its handlers before it is destroyed.
class ThreadSet::Context : public net::io_context {
public:
    Context() : net::io_context(1) {}
    using net::execution_context::shutdown;
};

ThreadSet::ThreadSet(std::size_t request_threads) : bulk_(std::make_unique<Context>()) {
    keep_running_.push_back(net::make_work_guard(*bulk_));
    for (std::size_t i = 0; i < request_threads; ++i) {
        contexts_.push_back(std::make_unique<Context>());
        shards_.push_back(contexts_.back()->get_executor());
        keep_running_.push_back(net::make_work_guard(*contexts_.back()));
    }
}

ThreadSet::~ThreadSet() = default;

net::io_context::executor_type ThreadSet::bulk() const {
    return bulk_->get_executor();
}

void ThreadSet::run() {
    std::vector<std::thread> workers;
    workers.emplace_back([bulk = bulk_.get()] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBulkNice);
        bulk->run();
    });
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
        workers.emplace_back([context = contexts_[i].get()] { context->run(); });
    }
    contexts_.front()->run();
    for (auto& w : workers) {
        w.join();
    }
}

void ThreadSet::stop() {
    for (auto& context : contexts_) {
        context->stop();
    }
    bulk_->stop();
}

void ThreadSet::shutdown() {
    for (auto& context : contexts_) {
        context->shutdown();
    }
    bulk_->shutdown();
}

std::size_t default_threads() {
    std::size_t cpus = util::available_cpus();
    return cpus > 1 ? cpus - 1 : 1;
}

}  // namespace velkor::http
