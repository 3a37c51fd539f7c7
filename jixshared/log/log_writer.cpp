/*
 * Buffers log text and writes it from a background thread. append() adds text to pending_ under
 * mutex_ and wakes run() only when needed; run() waits up to the delay for more lines, then swaps
 * the buffer out and writes it. flush() and run() both take write_mutex_ before mutex_, so batches
 * reach the stream in the order they left the buffer.
 */
#include "jixshared/log/log_writer.hpp"

#include <utility>

namespace jix::task_log {

namespace {
// A buffer beyond this size is written out at once rather than waiting for the delay.
constexpr std::size_t EARLY_WRITE_BYTES = 1 << 20;
}  // namespace

LogWriter::LogWriter(std::FILE* out, std::chrono::milliseconds delay) : out_(out), delay_(delay) {
    thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // run() returns on stopping_ without writing, so this writes whatever was still pending.
    flush();
}

void LogWriter::append(std::string_view text) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // run() sleeps only while pending_ is empty or under the early-write size, so only these
        // two cases need a notify.
        wake = pending_.empty() || pending_.size() + text.size() >= EARLY_WRITE_BYTES;
        pending_.append(text);
    }
    if (wake) wake_.notify_one();
}

void LogWriter::flush() {
    std::lock_guard write_lock(write_mutex_);
    std::string batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    write_out(batch);
}

void LogWriter::write_out(std::string& batch) {
    if (batch.empty()) return;
    std::fwrite(batch.data(), 1, batch.size(), out_);
    std::fflush(out_);
}

void LogWriter::run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        // Lines that arrive within the delay go out together.
        if (pending_.size() < EARLY_WRITE_BYTES)
            wake_.wait_for(lock, delay_, [&] { return stopping_ || pending_.size() >= EARLY_WRITE_BYTES; });
        // Dropped first so that write_mutex_ is always taken before mutex_, as in flush().
        lock.unlock();
        {
            std::lock_guard write_lock(write_mutex_);
            lock.lock();
            batch.swap(pending_);
            lock.unlock();
            write_out(batch);
            batch.clear();
        }
        lock.lock();
    }
}

}  // namespace jix::task_log
