#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::log {

/// Where finished log lines go. `write` receives one whole line, line break included.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
    /// Waits until the lines written so far reached their destination or `timeout` passed.
    virtual bool flush(std::chrono::milliseconds /*timeout*/) { return true; }
};

/// Standard output, one system call per line so lines of concurrent requests never interleave.
class StdoutSink final : public Sink {
public:
    void write(std::string_view line) override;
};

/// Hands lines to one writer thread through a bounded queue, so that a slow or stuck reader of
/// the log never blocks a thread that serves requests. The writer lets lines gather for a moment
/// before it writes them (every wake-up and write costs the machine a few microseconds, so fewer
/// and larger ones leave more to the requests); a queue half full, a flush and the end are
/// written at once. When the queue is full a line is dropped and counted; once writing works
/// again one line (made by `lost_line`) says how many were lost. A line that cannot be written
/// (its reader is gone) is dropped the same way. Lines keep their order and each is written whole
/// by one system call, together with the lines queued with it.
class AsyncSink final : public Sink {
public:
    /// Makes the line that reports `count` lost lines; empty for none.
    using LostLine = std::function<std::string(std::uint64_t count)>;

    static constexpr std::chrono::milliseconds kGatherTime{10};

    AsyncSink(int fd,
              std::size_t capacity_bytes,
              LostLine lost_line,
              std::chrono::milliseconds gather_time = kGatherTime);
    /// Waits a moment for the queued lines, then leaves the writer behind: a reader that never
    /// reads must not keep the process from exiting.
    ~AsyncSink() override;
    AsyncSink(const AsyncSink&) = delete;
    AsyncSink& operator=(const AsyncSink&) = delete;

    void write(std::string_view line) override;
    /// Waits until every queued line was handed to the system or `timeout` passed.
    bool flush(std::chrono::milliseconds timeout) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

/// Keeps every line; for tests.
class CaptureSink final : public Sink {
public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace velkor::log
