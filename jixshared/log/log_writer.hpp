// Buffered output of whole log lines for a busy program. Writers append complete lines to a buffer under a short
// lock and return; one background thread writes the buffer out within a fixed delay, and the destructor (and
// flush()) writes whatever is left. A line is never split between two writes, nor interleaved with another one, and
// no line appended before flush() or the destructor returns is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace jix::task_log {

class LogWriter {
public:
    // Writes to `out` (left open) at most `delay` after a line was appended.
    LogWriter(std::FILE* out, std::chrono::milliseconds delay);
    // Writes what is pending and stops the background thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Appends `text`, one or more whole lines each ending in a line feed, as one piece.
    void append(std::string_view text);
    // Writes everything appended so far before returning.
    void flush();

private:
    void run();
    // Writes `batch` to the stream; called with write_mutex_ held.
    void write_out(std::string& batch);

    std::FILE* out_;
    const std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool stopping_ = false;
    // Keeps the batches in order when flush() and the background thread write at the same time.
    std::mutex write_mutex_;
    std::thread thread_;
};

}  // namespace jix::task_log
