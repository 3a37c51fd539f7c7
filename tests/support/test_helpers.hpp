// Small helpers that several test files share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace jix::testing {

inline constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
// The message of a request given up on because the database did not answer in time, or a competitor kept winning.
inline constexpr const char* UNAVAILABLE = "Service is temporarily unavailable. Please try again later";
// The chunk bound the node log tests give NodeLog::append_chunk (a server takes it from its settings).
inline constexpr std::uint64_t MAX_LOG_CHUNK = 1 << 20;

// `text` with its first occurrence of `from` replaced by `to`; a test text without `from` is the test's own fault.
inline std::string with(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("test text lacks " + from);
    return text.replace(at, from.size(), to);
}

// Writes `text` to `path` (replacing what was there) and gives the file `mode`; throws std::runtime_error when
// either fails, so a test never runs on a file it did not get.
void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644);

// Waits until every thread of process `pid` has stopped (SIGSTOP takes effect asynchronously: a thread already
// running goes on until the kernel next sees it). True once all are stopped; false after `limit`, or when the
// process is gone.
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit);

// A TCP socket listening on a free port of 127.0.0.1 (close-on-exec), for a stand-in server of a test.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};
// Throws std::runtime_error naming `what` when no socket can listen.
LoopbackListener listen_on_loopback(const std::string& what);

// Polls `done` every 50 ms until it holds or `limit` passes; returns whether it held.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done);

}  // namespace jix::testing
