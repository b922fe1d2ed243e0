#pragma once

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
};

/// Standard output, one system call per line so lines of concurrent requests never interleave.
class StdoutSink final : public Sink {
public:
    void write(std::string_view line) override;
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
