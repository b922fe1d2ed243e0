#include "log/sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "log/logger.hpp"

namespace velkor::log {

namespace {

bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;  // nowhere left to report a failing log
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void StdoutSink::write(std::string_view line) {
    write_all(STDOUT_FILENO, line);
}

struct AsyncSink::State {
    int fd;
    std::size_t capacity;
    LostLine lost_line;
    std::chrono::milliseconds gather_time;

    std::mutex mutex;
    std::condition_variable wake;   // the writer: lines queued, a hurry or stop
    std::condition_variable idle;   // flush: the queue was written
    std::string queued;             // whole lines, in order
    std::uint64_t dropped = 0;      // lines not written since the last report
    bool writer_waiting = false;    // wake it for the first line
    bool writer_gathering = false;  // wake it for a queue half full
    int flushing = 0;               // callers of flush waiting: write at once
    bool writing = false;
    bool stop = false;

    bool half_full() const { return queued.size() >= capacity / 2; }
    bool hurry() const { return stop || flushing > 0 || half_full(); }

    void run() {
        std::string batch;
        std::unique_lock lock(mutex);
        for (;;) {
            writer_waiting = true;
            wake.wait(lock, [&] { return !queued.empty() || stop; });
            writer_waiting = false;
            if (queued.empty()) {
                return;  // stopped and nothing left
            }
            if (!stop) {
                // Let the lines of a busy moment gather: one wake-up and one write for many
                // lines costs the request threads far less than one for each.
                writer_gathering = true;
                wake.wait_for(lock, gather_time, [&] { return hurry(); });
                writer_gathering = false;
            }
            batch.swap(queued);
            writing = true;
            lock.unlock();

            bool ok = write_all(fd, batch);
            std::uint64_t failed =
                ok ? 0 : static_cast<std::uint64_t>(std::count(batch.begin(), batch.end(), '\n'));
            batch.clear();
            if (batch.capacity() > capacity) {
                batch.shrink_to_fit();
            }

            lock.lock();
            dropped += failed;
            if (failed > 0) {
                count_dropped_lines(failed);
            }
            if (ok && dropped > 0) {
                std::uint64_t lost = dropped;
                dropped = 0;
                lock.unlock();
                std::string report = lost_line ? lost_line(lost) : std::string();
                bool reported = report.empty() || write_all(fd, report);
                lock.lock();
                if (!reported) {
                    dropped += lost;
                }
            }
            writing = false;
            if (queued.empty()) {
                idle.notify_all();
            }
        }
    }
};

AsyncSink::AsyncSink(int fd,
                     std::size_t capacity_bytes,
                     LostLine lost_line,
                     std::chrono::milliseconds gather_time)
    : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->capacity = capacity_bytes;
    state_->lost_line = std::move(lost_line);
    state_->gather_time = gather_time;
    // The writer owns a share of the state, so it may outlive this sink at exit.
    std::thread([state = state_] { state->run(); }).detach();
}

AsyncSink::~AsyncSink() {
    flush(std::chrono::seconds(1));
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_one();
}

void AsyncSink::write(std::string_view line) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.queued.size() + line.size() > s.capacity) {
        ++s.dropped;
        count_dropped_lines(1);
        return;
    }
    s.queued.append(line);
    // A gathering writer is woken once: waking clears the flag.
    bool wake = s.writer_waiting || (s.writer_gathering && s.half_full());
    if (wake) {
        s.writer_waiting = s.writer_gathering = false;  // one wake-up is enough
    }
    // Woken after the unlock, the writer finds the mutex free instead of waiting for it again.
    lock.unlock();
    if (wake) {
        s.wake.notify_one();
    }
}

bool AsyncSink::flush(std::chrono::milliseconds timeout) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    ++s.flushing;
    if (s.writer_gathering) {
        s.writer_gathering = false;
        s.wake.notify_one();
    }
    bool done = s.idle.wait_for(lock, timeout, [&] { return s.queued.empty() && !s.writing; });
    --s.flushing;
    return done;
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
