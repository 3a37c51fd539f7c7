/*
 * Tests LogWriter, which gathers appended text from many threads and writes it to a stdio stream
 * after a delay or on flush, and checks that task log dumps are routed through it once it is
 * installed. A POSIX memory stream stands in for the output file so the tests can read back
 * exactly what was written. Each test lets the writer finish, either by destroying it, by waiting
 * out its delay or by calling flush, before reading the stream back.
 */
#include "jixshared/log/log_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/log/task_log.hpp"

namespace jix::task_log {
namespace {

using namespace std::chrono_literals;

// A stream into memory, read back once closed.
class MemoryFile {
public:
    // buf_ and len_ are declared before file_, so their default values are set first and do not
    // overwrite what open_memstream stores through the pointers.
    MemoryFile() : file_(open_memstream(&buf_, &len_)) {}
    ~MemoryFile() {
        // The stream is closed before its buffer is freed, since closing can still write into that
        // buffer.
        if (file_ != nullptr) std::fclose(file_);
        std::free(buf_);
    }
    std::FILE* get() const { return file_; }
    std::string text() {
        // open_memstream updates buf_ and len_ only on flush or close, so the text is read after
        // flushing.
        std::fflush(file_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::FILE* file_;
};

// Eight threads each append two thousand lines of varying length, from zero to 49 'x's. Every line
// must arrive whole and once, and in order within its thread.
TEST(LogWriter, ManyThreadsLoseNoLineAndTearNone) {
    MemoryFile out;
    constexpr int THREADS = 8;
    constexpr int LINES = 2000;
    {
        // The writer lives in an inner block, so all its buffered text is written before the
        // stream is read.
        LogWriter writer(out.get(), 1ms);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < LINES; ++i)
                    writer.append("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                  std::string(static_cast<std::size_t>(i % 50), 'x') + "\n");
            });
        }
        for (auto& thread : threads) thread.join();
    }  // the destructor writes what is left
    std::istringstream lines(out.text());
    std::set<std::string> seen;
    std::vector<int> next(THREADS, 0);
    for (std::string line; std::getline(lines, line);) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        // A torn or interleaved line would not match the text rebuilt from its own thread and line
        // numbers.
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(static_cast<std::size_t>(i % 50), 'x'));
        // Lines from one thread must appear in the order they were appended, counting up from
        // zero.
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "each thread's lines in order";
    }
    // Every thread reached LINES, so no line was lost.
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], LINES) << "thread " << t;
}

TEST(LogWriter, WritesWithinItsDelayWithoutAFlush) {
    MemoryFile out;
    LogWriter writer(out.get(), 5ms);
    writer.append("one\n");
    std::string text;
    // Polls every 5 ms for up to about two seconds until the delayed write shows up, with no flush
    // call.
    for (int i = 0; i < 400 && text.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        text = out.text();
    }
    EXPECT_EQ(text, "one\n");
}

TEST(LogWriter, TaskLogDumpsGoThroughTheInstalledWriterAsOneBlock) {
    MemoryFile out;
    // With a one-hour delay, nothing reaches the stream until flush() is called.
    LogWriter writer(out.get(), 1h);  // only flush() writes
    set_stdout_writer(&writer);
    LogStruct log;
    {
        Scope scope(log);
        JIX_LOG("first {}", 1);
        JIX_LOG("second");
        task_log_dump();
    }
    // The writer is uninstalled before it goes out of scope.
    set_stdout_writer(nullptr);
    EXPECT_EQ(out.text(), "") << "nothing written before the delay";
    writer.flush();
    const auto id = std::to_string(log.task_id());
    const std::string text = out.text();
    // The dump is written as one block: a header with the task id and line count, the two lines,
    // and a matching footer, all at the start of the output.
    EXPECT_EQ(text.rfind(id + " vvvvv 2\n" + log.lines()[0] + "\n" + log.lines()[1] + "\n" + id + " ^^^^^ 2\n", 0), 0u)
        << text;
    EXPECT_EQ(log.lines()[0].rfind(id + " @ [", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("log_writer_test.cpp:"), std::string::npos) << log.lines()[0];
    EXPECT_TRUE(log.lines()[0].ends_with(" ms: first 1")) << log.lines()[0];
}

}  // namespace
}  // namespace jix::task_log
