// The per-task diagnostic log. Every unit of work (a server connection, an admin command) owns one LogStruct and
// installs it with a Scope on whichever thread runs its code; code at any depth below writes into it through
// JIX_LOG without being handed the log. The owner decides at the end of a unit of work whether the lines are printed
// (task_log_dump) or thrown away (task_log_clear_content). A line is printed at most once: a later dump prints only
// what was logged since.
//
// Code that runs with no log installed (the admin program's setup commands) still logs: its lines go straight to
// standard error, so nothing is lost and no other task's log is touched.
//
// Most logs are thrown away unprinted (a successful request prints one summary line), so a line logged at a call
// site keeps its parts and is only put together (task id, place, time) when it is printed or read.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace jix::task_log {

using Clock = std::chrono::steady_clock;

// The most lines one log holds. A server connection kept open for long (a node agent polling) logs on every
// request and may never have its log cleared; past this many lines the oldest are dropped in batches and one line
// at the head of the log says how many went.
inline constexpr std::size_t MAX_LINES = 10'000;
// The longest message one line keeps; a longer one is cut as a log copy is (log_copy.hpp). Copies of bodies are cut
// much shorter where they are made; this bounds every other line, whatever a caller put into it.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
// About the most one dump writes. Past it the lines in the middle are left out, the first and the last kept, and one
// line in their place says how many went: the beginning of a unit of work and the end that decided the dump.
inline constexpr std::size_t MAX_DUMP_BYTES = 1024 * 1024;

class LogStruct {
public:
    // An empty log with its clock started now and a fresh task id (positive, unique within the process).
    LogStruct();
    // For tests that reason about elapsed time: a log whose clock started at `start`.
    explicit LogStruct(Clock::time_point start);

    std::uint64_t task_id() const noexcept { return task_id_; }
    Clock::time_point start() const noexcept { return start_; }
    // The lines as printed. The reference stays valid until the log changes.
    const std::vector<std::string>& lines() const;
    std::size_t line_count() const noexcept { return entries_.size(); }
    bool dump_requested() const noexcept { return dump_requested_; }

    // Every message is kept on its one line: control characters in it (a line feed or a terminal escape that came
    // with a request or from a peer) are written out visibly, as escape_controls does, when it is logged.
    //
    // Appends "<where> <elapsed ms> ms: <message>", the elapsed milliseconds truncated, measured at `now`, the
    // message cut to MAX_LINE_BYTES. When the
    // log already holds MAX_LINES lines, the oldest tenth is dropped first and the head line becomes
    // "<id> @ [jixshared::task_log::LogStruct::log_message@...] <ms> ms: Task log full: <n> oldest lines dropped"
    // (n counting every line dropped since the log was last cleared), so the log never exceeds MAX_LINES lines.
    void log_message(std::string_view where, std::string_view message, Clock::time_point now = Clock::now());
    // As log_message with "<task id> @ [<path>@<file>:<line>]" as `where`, put together only when the line is
    // printed or read. `path` and `file` must outlive the log (a call site's static text). With `keep_line_feeds`
    // the message's line feeds stay (see log_block_at).
    void log_at_site(const std::string& path, const char* file, int line, std::string message,
                     Clock::time_point now = Clock::now(), bool keep_line_feeds = false);
    // Writes the lines not printed before to `out`, framed by "<id> vvvvv <n>" and "<id> ^^^^^ <n>" when they are
    // two or more. They stay buffered, but a later dump does not print them again. When they come to more than
    // MAX_DUMP_BYTES, the first and the last of them are printed and one line between says how many were left out
    // ("<k> lines left out (<bytes> bytes)"); n counts the lines printed. Standard output goes through the installed
    // LogWriter, when there is one, as one piece (set_stdout_writer).
    void dump(std::FILE* out = stdout, Clock::time_point now = Clock::now());
    // Drops the lines (and the count of dropped ones); the clock and the dump request stay.
    void clear_content() noexcept {
        entries_.clear();
        formatted_.clear();
        dropped_ = 0;
    }
    // Marks the current unit of work for printing, until the next one begins.
    void request_dump() noexcept { dump_requested_ = true; }
    // Begins the next unit of work on this log (a request on a keep-alive connection): what the one before logged is
    // dropped (it was printed, or meant to be thrown away, with that unit), its dump request is withdrawn, and the
    // clock of "slow" starts again. Lines logged before the first unit (a connection's opening line) stay and go
    // with it. Line times keep counting from the log's creation.
    void begin_work(Clock::time_point now = Clock::now()) noexcept;
    // True when more than 3 seconds have passed since the current unit of work began (the log's creation, before
    // the first), or a dump was requested since.
    bool should_dump(Clock::time_point now = Clock::now()) const noexcept;

private:
    std::uint64_t task_id_;
    Clock::time_point start_;
    Clock::time_point work_start_;
    bool working_ = false;
    bool dump_requested_ = false;
    // One logged line: either whole in `text` (site == nullptr), or its call site, time and message.
    struct Entry {
        const std::string* path = nullptr;
        const char* file = nullptr;
        int line = 0;
        std::int64_t elapsed_ms = 0;
        std::string text;
        bool printed = false;
    };
    std::string format(const Entry& entry) const;
    std::size_t formatted_size(const Entry& entry) const;
    std::int64_t elapsed_ms(Clock::time_point now) const noexcept;
    void make_room(std::int64_t elapsed);

    std::vector<Entry> entries_;
    // The lines put together by lines(), kept until the log changes.
    mutable std::vector<std::string> formatted_;
    // Lines dropped to stay within MAX_LINES since the last clear; when non-zero, entries_[0] says so.
    std::size_t dropped_ = 0;
};

class LogWriter;

// Sends every dump to standard output through `writer` (nullptr: straight to stdout, one write per line, as
// before). The caller keeps the writer alive until it installs nullptr again.
void set_stdout_writer(LogWriter* writer) noexcept;

// Installs `log` as the current log of the calling thread (of the calling fiber, on one) for the guard's lifetime
// and restores the previous one after. Whoever resumes a task's work (a connection coroutine, a request's fiber)
// opens a Scope around it.
class Scope {
public:
    explicit Scope(LogStruct& log) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    LogStruct* previous_;
};

// The calling thread's current log, or nullptr outside any Scope.
LogStruct* current() noexcept;

// The operations on the current log. Without one: log_message writes the line to standard error, the others do
// nothing and task_log_should_dump answers false. task_log_dump prints only the lines not printed before.
void log_message(std::string_view where, std::string_view message);
void task_log_dump();
void task_log_clear_content();
void task_log_request_dump();
bool task_log_should_dump();

// The function path of a call site: the program or library ("jixshared", "corvane", "jixadm"), the module (the
// source file's stem) and the function's qualified name without its namespaces, with "::{{closure}}" for every
// lambda around the call. `pretty_function` is the compiler's __PRETTY_FUNCTION__, `file` the path relative to the
// source tree.
std::string function_path(std::string_view pretty_function, std::string_view file);

// Logs one line at the call site: "<task id> @ [<path>@<file>:<line>]" as the location. `path` and `file` must be
// static texts (they are kept by reference until the line is printed).
void log_at(const std::string& path, const char* file, int line, std::string message);
// As log_at, for a text the system laid out on several lines itself (a pretty-printed reply, whose strings are
// already escaped): its line feeds stay, its other control characters are escaped as in any line.
void log_block_at(const std::string& path, const char* file, int line, std::string message);

}  // namespace jix::task_log

// Formats its arguments with {fmt} and logs the result into the current task's log, with the caller's location.
// The function path is worked out once per call site.
#define JIX_LOG(...)                                                                                            \
    do {                                                                                                        \
        static const std::string jix_log_path_ = ::jix::task_log::function_path(__PRETTY_FUNCTION__, __FILE__); \
        ::jix::task_log::log_at(jix_log_path_, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));                 \
    } while (0)
