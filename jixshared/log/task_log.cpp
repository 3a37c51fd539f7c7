#include "jixshared/log/task_log.hpp"

#include <atomic>

#include "jixshared/log/log_copy.hpp"
#include "jixshared/log/log_writer.hpp"
#include "jixshared/util/fiber.hpp"
#include "jixshared/util/quote.hpp"

namespace jix::task_log {

namespace {

std::atomic<std::uint64_t> next_task_id{1};
// The task log of the work running on this thread; work on a fiber keeps its own with the fiber, as the fibers of a
// thread take turns.
thread_local LogStruct* thread_log = nullptr;
std::atomic<LogWriter*> stdout_writer{nullptr};

void set_current(LogStruct* log) noexcept {
    if (Fiber* fiber = Fiber::current()) {
        fiber->local() = log;
    } else {
        thread_log = log;
    }
}

void write_line(std::FILE* out, std::string_view line) {
    // One write per line: lines of other tasks may land between the lines of a block, never inside a line.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::fwrite(buf.data(), 1, buf.size(), out);
}

// A message as one line keeps it.
std::string bounded(std::string message) {
    return message.size() > MAX_LINE_BYTES ? cut_copy(message, MAX_LINE_BYTES) : std::move(message);
}

bool is_namespace_segment(std::string_view seg) {
    // Namespaces are snake_case, types MixedCase: a segment without an upper-case letter names a namespace.
    for (char c : seg)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

}  // namespace

LogStruct::LogStruct() : LogStruct(Clock::now()) {}

LogStruct::LogStruct(Clock::time_point start)
    : task_id_(next_task_id.fetch_add(1)), start_(start), work_start_(start) {}

std::int64_t LogStruct::elapsed_ms(Clock::time_point now) const noexcept {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    return elapsed < 0 ? 0 : static_cast<std::int64_t>(elapsed);
}

void LogStruct::log_message(std::string_view where, std::string_view message, Clock::time_point now) {
    const auto elapsed = elapsed_ms(now);
    make_room(elapsed);
    entries_.push_back(
        Entry{nullptr, nullptr, 0, elapsed,
              fmt::format("{} {} ms: {}", where, elapsed, escape_controls(bounded(std::string(message))))});
}

void LogStruct::log_at_site(const std::string& path, const char* file, int line, std::string message,
                            Clock::time_point now, bool keep_line_feeds) {
    const auto elapsed = elapsed_ms(now);
    make_room(elapsed);
    entries_.push_back(
        Entry{&path, file, line, elapsed, escape_controls(bounded(std::move(message)), keep_line_feeds)});
}

std::string LogStruct::format(const Entry& entry) const {
    if (entry.path == nullptr) return entry.text;
    return fmt::format("{} @ [{}@{}:{}] {} ms: {}", task_id_, *entry.path, entry.file, entry.line, entry.elapsed_ms,
                       entry.text);
}

std::size_t LogStruct::formatted_size(const Entry& entry) const {
    if (entry.path == nullptr) return entry.text.size();
    return fmt::formatted_size("{} @ [{}@{}:{}] {} ms: ", task_id_, *entry.path, entry.file, entry.line,
                               entry.elapsed_ms) +
           entry.text.size();
}

const std::vector<std::string>& LogStruct::lines() const {
    if (formatted_.size() != entries_.size()) {
        formatted_.clear();
        formatted_.reserve(entries_.size());
        for (const auto& entry : entries_) formatted_.push_back(format(entry));
    }
    return formatted_;
}

void LogStruct::make_room(std::int64_t elapsed) {
    formatted_.clear();
    if (entries_.size() >= MAX_LINES) {
        // Dropping a tenth at a time keeps the cost of the move off every single line. The head line, once there,
        // is the notice of an earlier drop: it is rewritten, not counted as a dropped line.
        const std::size_t notice = dropped_ > 0 ? 1 : 0;
        const std::size_t batch = MAX_LINES / 10;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(notice),
                       entries_.begin() + static_cast<std::ptrdiff_t>(notice + batch));
        dropped_ += batch;
        const std::string text = fmt::format(
            "{} @ [jixshared::task_log::LogStruct::log_message@jixshared/log/task_log.cpp:{}] {} ms: Task log full: {} "
            "oldest lines dropped",
            task_id_, __LINE__, elapsed, dropped_);
        if (notice == 1)
            entries_.front() = Entry{nullptr, nullptr, 0, elapsed, text};
        else
            entries_.insert(entries_.begin(), Entry{nullptr, nullptr, 0, elapsed, text});
    }
}

void LogStruct::dump(std::FILE* out, Clock::time_point now) {
    // The lines not printed yet: after a dump, those logged since (the lines of a request that an earlier dump of
    // the same request already showed are not shown twice).
    std::vector<Entry*> pending;
    for (auto& entry : entries_)
        if (!entry.printed) pending.push_back(&entry);
    if (pending.empty()) return;
    for (Entry* entry : pending) entry->printed = true;

    // Within the budget: the first lines up to half of it, then the last lines up to what is left.
    std::size_t head = 0;
    std::size_t tail = 0;
    std::size_t used = 0;
    std::size_t left_out_bytes = 0;
    {
        std::vector<std::size_t> sizes;
        sizes.reserve(pending.size());
        std::size_t total = 0;
        for (const Entry* entry : pending) total += sizes.emplace_back(formatted_size(*entry) + 1);
        if (total <= MAX_DUMP_BYTES) {
            head = pending.size();
        } else {
            while (head < pending.size() && used + sizes[head] <= MAX_DUMP_BYTES / 2) used += sizes[head++];
            while (tail < pending.size() - head) {
                const std::size_t size = sizes[pending.size() - 1 - tail];
                if (used + size > MAX_DUMP_BYTES) break;
                used += size;
                ++tail;
            }
            left_out_bytes = total - used;
        }
    }
    const std::size_t left_out = pending.size() - head - tail;
    const std::size_t n = head + tail + (left_out > 0 ? 1 : 0);

    LogWriter* writer = out == stdout ? stdout_writer.load(std::memory_order_acquire) : nullptr;
    // With a writer, the whole block goes in one piece: no other task's line lands inside it.
    std::string block;
    const auto put = [&](std::string line) {
        if (writer != nullptr) {
            block.append(line);
            block.push_back('\n');
        } else {
            write_line(out, line);
        }
    };
    if (n >= 2) put(fmt::format("{} vvvvv {}", task_id_, n));
    for (std::size_t i = 0; i < head; ++i) put(format(*pending[i]));
    if (left_out > 0) {
        put(fmt::format(
            "{} @ [jixshared::task_log::LogStruct::dump@jixshared/log/task_log.cpp:{}] {} ms: {} lines left "
            "out ({} bytes)",
            task_id_, __LINE__, elapsed_ms(now), left_out, left_out_bytes));
    }
    for (std::size_t i = pending.size() - tail; i < pending.size(); ++i) put(format(*pending[i]));
    if (n >= 2) put(fmt::format("{} ^^^^^ {}", task_id_, n));
    if (writer != nullptr)
        writer->append(block);
    else
        std::fflush(out);
}

void set_stdout_writer(LogWriter* writer) noexcept {
    stdout_writer.store(writer, std::memory_order_release);
}

void LogStruct::begin_work(Clock::time_point now) noexcept {
    if (working_) clear_content();
    working_ = true;
    dump_requested_ = false;
    work_start_ = now;
}

bool LogStruct::should_dump(Clock::time_point now) const noexcept {
    return now - work_start_ > std::chrono::seconds(3) || dump_requested_;
}

Scope::Scope(LogStruct& log) noexcept : previous_(current()) {
    set_current(&log);
}

Scope::~Scope() {
    set_current(previous_);
}

LogStruct* current() noexcept {
    if (Fiber* fiber = Fiber::current()) return static_cast<LogStruct*>(fiber->local());
    return thread_log;
}

void log_message(std::string_view where, std::string_view message) {
    if (LogStruct* current_log = current(); current_log != nullptr) {
        current_log->log_message(where, message);
    } else {
        write_line(stderr, fmt::format("{} 0 ms: {}", where, escape_controls(bounded(std::string(message)))));
    }
}

void task_log_dump() {
    if (LogStruct* current_log = current()) current_log->dump();
}

void task_log_clear_content() {
    if (LogStruct* current_log = current()) current_log->clear_content();
}

void task_log_request_dump() {
    if (LogStruct* current_log = current()) current_log->request_dump();
}

bool task_log_should_dump() {
    const LogStruct* current_log = current();
    return current_log != nullptr && current_log->should_dump();
}

std::string function_path(std::string_view pretty, std::string_view file) {
    // Strip a template note: "... [with T = int]".
    if (auto with = pretty.find(" [with "); with != std::string_view::npos) pretty = pretty.substr(0, with);

    // The function's name ends at the first top-level "(" and begins after the last top-level blank before it
    // (what precedes is the return type and specifiers).
    int depth = 0;
    std::size_t name_begin = 0;
    std::size_t params = std::string_view::npos;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (c == '<' || c == '[')
            ++depth;
        else if (c == '>' || c == ']')
            --depth;
        else if (c == '(' && depth == 0) {
            params = i;
            break;
        } else if (c == ' ' && depth == 0)
            name_begin = i + 1;
    }
    std::string_view name =
        pretty.substr(name_begin, params == std::string_view::npos ? pretty.npos : params - name_begin);

    // Lambdas: GCC writes "outer(args)::<lambda(args)>" once per level.
    std::size_t closures = 0;
    for (auto pos = pretty.find("::<lambda"); pos != std::string_view::npos; pos = pretty.find("::<lambda", pos + 1))
        ++closures;

    // Split the qualified name into segments, dropping template arguments.
    std::vector<std::string> segments;
    std::string seg;
    depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            segments.push_back(seg);
            seg.clear();
            ++i;
        } else if (depth == 0)
            seg.push_back(c);
    }
    segments.push_back(seg);

    std::size_t first = 0;
    while (first + 1 < segments.size() && is_namespace_segment(segments[first])) ++first;

    // Root and module from the source file: "jixshared/records/user.cpp" gives "jixshared" and "user".
    std::string_view root = file.substr(0, file.find('/'));
    std::string_view stem = file.substr(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
    stem = stem.substr(0, stem.find('.'));

    std::string path(root);
    if (stem != "main") path.append("::").append(stem);
    for (std::size_t i = first; i < segments.size(); ++i) path.append("::").append(segments[i]);
    for (std::size_t i = 0; i < closures; ++i) path.append("::{{closure}}");
    return path;
}

void log_at(const std::string& path, const char* file, int line, std::string message) {
    if (LogStruct* current_log = current(); current_log != nullptr) {
        current_log->log_at_site(path, file, line, std::move(message));
    } else {
        log_message(fmt::format("0 @ [{}@{}:{}]", path, file, line), message);
    }
}

void log_block_at(const std::string& path, const char* file, int line, std::string message) {
    if (LogStruct* current_log = current(); current_log != nullptr) {
        current_log->log_at_site(path, file, line, std::move(message), Clock::now(), true);
    } else {
        write_line(stderr, fmt::format("0 @ [{}@{}:{}] 0 ms: {}", path, file, line,
                                       escape_controls(bounded(std::move(message)), true)));
    }
}

}  // namespace jix::task_log
