#include "log/sink.hpp"

#include <unistd.h>

#include <cerrno>

#include "log/logger.hpp"

namespace velkor::log {

void StdoutSink::write(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            count_dropped_line();  // nowhere left to report a failing log but the metrics
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void CaptureSink::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace velkor::log
