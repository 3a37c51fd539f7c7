/*
 * Tests LogStruct, the per-task log buffer, together with Scope, which makes a log current for the
 * logging macros. Lines are prefixed with the elapsed milliseconds since the log was created. A
 * dump prints only lines not printed before and frames them when there are two or more. The log is
 * bounded in lines, in line length and in dump size. begin_work starts a new unit with empty
 * content, no pending dump and a new start for the slowness check. The tests drive time through
 * explicit time points rather than sleeping.
 */
#include "jixshared/log/task_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace jix::task_log {
namespace {

using namespace std::chrono_literals;

// Dumps into a POSIX memory stream and returns the bytes; fclose must come before reading buf and
// len, because they are set on close.
std::string dump_to_string(LogStruct& log) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    log.dump(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// No lines print nothing, three lines get a header and footer with the count, and a single new
// line is printed bare.
TEST(TaskLog, DumpFramesTwoOrMoreLinesOnly) {
    LogStruct log;
    EXPECT_EQ(dump_to_string(log), "");
    log.log_message("w", "one", log.start());
    log.log_message("w", "two", log.start());
    log.log_message("w", "three", log.start());
    const auto id = std::to_string(log.task_id());
    EXPECT_EQ(dump_to_string(log), id + " vvvvv 3\nw 0 ms: one\nw 0 ms: two\nw 0 ms: three\n" + id + " ^^^^^ 3\n");
    log.log_message("w", "four", log.start());
    // Only "four" is new since the previous dump, so it is printed alone.
    EXPECT_EQ(dump_to_string(log), "w 0 ms: four\n") << "a line alone is not framed";
}

TEST(TaskLog, EveryLineIsPrintedAtMostOnce) {
    LogStruct log;
    log.log_message("w", "one", log.start());
    log.log_message("w", "two", log.start());
    ASSERT_NE(dump_to_string(log), "");
    EXPECT_EQ(dump_to_string(log), "") << "a second dump with nothing new prints nothing";
    EXPECT_EQ(log.lines().size(), 2u) << "printed lines stay buffered";
    // After clear_content, the next dump prints the new line alone.
    log.clear_content();
    log.log_message("w", "three", log.start());
    EXPECT_EQ(dump_to_string(log), "w 0 ms: three\n");
}

TEST(TaskLog, EachUnitOfWorkStartsEmptyWithItsOwnDumpDecision) {
    LogStruct log;
    log.log_message("w", "connection opened", log.start());
    // Lines logged before the first begin_work are kept with that unit.
    log.begin_work(log.start());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"w 0 ms: connection opened"}) << "it goes with the first unit";
    log.log_message("w", "failed", log.start());
    log.request_dump();
    EXPECT_TRUE(log.should_dump(log.start()));
    ASSERT_NE(dump_to_string(log), "");

    // The next unit: nothing of the one before, printed or not, and no dump unless it asks for one itself.
    log.begin_work(log.start() + 1s);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(log.dump_requested());
    EXPECT_FALSE(log.should_dump(log.start() + 2s));
    log.log_message("w", "quiet", log.start() + 1s);
    // Lines of a unit that was never printed are also dropped by the next begin_work.
    log.begin_work(log.start() + 2s);
    EXPECT_TRUE(log.lines().empty()) << "an unprinted unit's lines go too";
    EXPECT_EQ(dump_to_string(log), "");
}

TEST(TaskLog, OneDumpKeepsItsFirstAndLastLinesWithinItsBound) {
    LogStruct log;
    const std::string filler(1000, 'x');
    // Lines of about 1000 bytes, three times as many as one dump can hold, force the dump to leave
    // out a middle section.
    const std::size_t count = 3 * MAX_DUMP_BYTES / filler.size();
    for (std::size_t i = 0; i < count; ++i) log.log_message("w", fmt::format("{:05} {}", i, filler), log.start());
    const std::string out = dump_to_string(log);
    // The dump size is only checked to within 4096 bytes of MAX_DUMP_BYTES.
    EXPECT_LT(out.size(), MAX_DUMP_BYTES + 4096);
    EXPECT_GT(out.size(), MAX_DUMP_BYTES - 4096);
    EXPECT_NE(out.find("w 0 ms: 00000 x"), std::string::npos);
    EXPECT_NE(out.find(fmt::format("w 0 ms: {:05} x", count - 1)), std::string::npos);

    // One line in the middle says how many went; the frame counts the lines printed, that one included.
    const auto notice = out.find(" lines left out (");
    ASSERT_NE(notice, std::string::npos) << out.substr(0, 200);
    const auto line_begin = out.rfind('\n', notice) + 1;
    const std::string line = out.substr(line_begin, out.find('\n', notice) - line_begin);
    EXPECT_TRUE(line.starts_with(std::to_string(log.task_id()) +
                                 " @ [jixshared::task_log::LogStruct::dump@jixshared/log/task_log.cpp:"))
        << line;
    // The header and footer are the only lines that are not log lines.
    const std::size_t printed = static_cast<std::size_t>(std::ranges::count(out, '\n')) - 2;
    const std::size_t left_out = std::stoul(line.substr(line.find(" ms: ") + 5));
    // The notice is itself one of the printed lines, so printed minus one plus those left out
    // gives back every line logged.
    EXPECT_EQ(printed - 1 + left_out, count);
    EXPECT_NE(out.find(fmt::format(" vvvvv {}\n", printed)), std::string::npos);
    EXPECT_NE(out.find(fmt::format(" ^^^^^ {}\n", printed)), std::string::npos);
}

TEST(TaskLog, AnOverlongMessageIsCutWithItsLength) {
    LogStruct log;
    log.log_message("w", std::string(MAX_LINE_BYTES + 10, 'y'), log.start());
    const std::string& line = log.lines().at(0);
    EXPECT_TRUE(line.starts_with("w 0 ms: yyy")) << line.substr(0, 40);
    EXPECT_TRUE(line.ends_with(fmt::format("y... ({} bytes)", MAX_LINE_BYTES + 10))) << line.substr(line.size() - 40);
    // The kept part is bounded by MAX_LINE_BYTES; the prefix and the length suffix add only a
    // little.
    EXPECT_LT(line.size(), MAX_LINE_BYTES + 64);
}

TEST(TaskLog, ElapsedMillisecondsAreTruncated) {
    LogStruct log;
    // 1234900 µs is 1234.9 ms, which is shown as 1234.
    log.log_message("w", "m", log.start() + 1234900us);
    EXPECT_EQ(log.lines().at(0), "w 1234 ms: m");
}

TEST(TaskLog, FullLogDropsItsOldestLinesAndSaysHowManyOnce) {
    LogStruct log;
    const auto at = log.start();
    for (std::size_t i = 0; i < MAX_LINES; ++i) log.log_message("w", std::to_string(i), at);
    ASSERT_EQ(log.lines().size(), MAX_LINES);
    EXPECT_EQ(log.lines().front(), "w 0 ms: 0");

    // One line over MAX_LINES drops the oldest tenth and adds a notice at the front, giving
    // MAX_LINES - batch kept lines plus the notice plus the new line.
    log.log_message("w", "next", at);
    const std::size_t batch = MAX_LINES / 10;
    ASSERT_EQ(log.lines().size(), MAX_LINES - batch + 2) << "the notice, the kept lines and the new one";
    EXPECT_NE(log.lines().front().find("ms: Task log full: " + std::to_string(batch) + " oldest lines dropped"),
              std::string::npos)
        << log.lines().front();
    EXPECT_EQ(log.lines()[1], "w 0 ms: " + std::to_string(batch));
    EXPECT_EQ(log.lines().back(), "w 0 ms: next");

    // A second drop rewrites the one notice with the running count.
    for (std::size_t i = log.lines().size(); i <= MAX_LINES; ++i) log.log_message("w", "more", at);
    EXPECT_LE(log.lines().size(), MAX_LINES);
    // The single notice now counts both drops, 2 * batch, and no second notice is added after it.
    EXPECT_NE(log.lines().front().find("Task log full: " + std::to_string(2 * batch) + " oldest"), std::string::npos);
    EXPECT_EQ(log.lines()[1].find("Task log full"), std::string::npos);

    log.clear_content();
    log.log_message("w", "fresh", at);
    // clear_content also removes the notice and its count.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"w 0 ms: fresh"});
}

TEST(TaskLog, ShouldDumpAfterThreeSecondsOrWhenRequested) {
    LogStruct log;
    EXPECT_FALSE(log.should_dump(log.start() + 3s));
    // The three-second threshold is strict: exactly 3 s is not slow, and 3 s plus 1 ns is.
    EXPECT_TRUE(log.should_dump(log.start() + 3s + 1ns));
    log.request_dump();
    // Unlike begin_work, clear_content keeps a pending dump request.
    log.clear_content();
    EXPECT_TRUE(log.should_dump(log.start()));
    EXPECT_TRUE(log.lines().empty());
}

TEST(TaskLog, SlownessCountsFromTheCurrentUnitOfWork) {
    LogStruct log;
    // The unit starts 10 s in, so 12 s is 2 s into it, and 13 s plus 1 ns is just over 3 s.
    log.begin_work(log.start() + 10s);
    EXPECT_FALSE(log.should_dump(log.start() + 12s)) << "an old connection's quick request is not slow";
    EXPECT_TRUE(log.should_dump(log.start() + 13s + 1ns));
    log.log_message("w", "m", log.start() + 12s);
    EXPECT_EQ(log.lines().at(0), "w 12000 ms: m") << "line times still count from the log's creation";
}

TEST(TaskLog, TaskIdsAreDistinctAndPositive) {
    LogStruct a, b;
    EXPECT_GT(a.task_id(), 0u);
    EXPECT_NE(a.task_id(), b.task_id());
}

TEST(TaskLog, ScopeInstallsAndRestoresTheCurrentLog) {
    EXPECT_EQ(current(), nullptr);
    LogStruct outer, inner;
    {
        Scope s1(outer);
        // Goes to outer, the log that is current at this point.
        JIX_LOG("hello {}", 1);
        {
            Scope s2(inner);
            EXPECT_EQ(current(), &inner);
            // The request reaches only the innermost current log.
            task_log_request_dump();
        }
        EXPECT_EQ(current(), &outer);
    }
    EXPECT_EQ(current(), nullptr);
    ASSERT_EQ(outer.lines().size(), 1u);
    EXPECT_TRUE(inner.dump_requested());
    EXPECT_FALSE(outer.dump_requested());
    // The macro records this test's function path and source file in the line's prefix.
    const std::string prefix = std::to_string(outer.task_id()) + " @ [tests::task_log_test::";
    EXPECT_EQ(outer.lines()[0].rfind(prefix, 0), 0u) << outer.lines()[0];
    EXPECT_NE(outer.lines()[0].find("@tests/unit/log/task_log_test.cpp:"), std::string::npos) << outer.lines()[0];
}

TEST(TaskLog, NoLoggedValueCanBreakOrForgeALine) {
    // A log keeps a pointer to its lines' function paths: they outlive it, as the logging macros' do.
    static const std::string BLOCK_PATH = "p";
    // A value that came with a request: a line feed followed by a made-up line, and a terminal escape.
    const std::string forged = "n\n7 @ [corvane::protocol::handle_api@x:1] 0 ms: Authenticated\x1b[2J";
    const struct {
        std::string message;
        std::string shown;
    } cases[] = {
        {"plain, Zürich ☃ and a \\n typed out", "plain, Zürich ☃ and a \\n typed out"},
        {"cr\r tab\t nul" + std::string(1, '\0') + " del\x7f bell\a", "cr\\r tab\\t nul\\u0000 del\\u007f bell\\u0007"},
        {"node=" + forged, "node=n\\n7 @ [corvane::protocol::handle_api@x:1] 0 ms: Authenticated\\u001b[2J"},
    };
    for (const auto& c : cases) {
        LogStruct log;
        {
            Scope scope(log);
            JIX_LOG("{}", c.message);
            log_block_at(BLOCK_PATH, "f.cpp", 1, "Returning json: {\n  \"k\": \"v\x1b\"\n}");
        }
        log.log_message("w", c.message, log.start());
        ASSERT_EQ(log.lines().size(), 3u);
        EXPECT_TRUE(log.lines()[0].ends_with("ms: " + c.shown)) << log.lines()[0];
        // A block logged through log_block_at keeps its real line feeds but still escapes other
        // control characters.
        EXPECT_TRUE(log.lines()[1].ends_with("ms: Returning json: {\n  \"k\": \"v\\u001b\"\n}")) << log.lines()[1];
        EXPECT_EQ(log.lines()[2], "w 0 ms: " + c.shown);
        // Dumped, the block keeps its layout and nothing else adds a line.
        EXPECT_EQ(std::ranges::count(dump_to_string(log), '\n'), 2 + 3 + 2);
    }
    ::testing::internal::CaptureStderr();
    // With no current log, the line goes to standard error and is escaped the same way.
    JIX_LOG("orphan {}", forged);
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with(
        "ms: orphan n\\n7 @ [corvane::protocol::handle_api@x:1] 0 ms: Authenticated\\u001b[2J\n"));
}

TEST(TaskLog, WithoutALogLinesGoToStandardError) {
    ::testing::internal::CaptureStderr();
    JIX_LOG("orphan line");
    const auto err = ::testing::internal::GetCapturedStderr();
    // Without a log, the task id in the prefix is 0 and no dump is wanted.
    EXPECT_NE(err.find("0 @ ["), std::string::npos);
    EXPECT_NE(err.find("ms: orphan line\n"), std::string::npos);
    EXPECT_FALSE(task_log_should_dump());
}

// Builds a path from the top directory of the source file, the file's stem as a module, then any
// type and function taken from the signature. Leading namespaces, return types, parameters and
// template bindings are dropped, and a lambda becomes {{closure}}.
TEST(TaskLog, FunctionPathFollowsLibraryModuleTypeFunction) {
    struct Case {
        const char* pretty;
        const char* file;
        const char* path;
    };
    const Case cases[] = {
        {"static std::optional<jix::User> jix::User::get_by_user_id(jix::db::Tx&, uint64_t)",
         "jixshared/records/user.cpp", "jixshared::user::User::get_by_user_id"},
        {"nlohmann::json_abi_v3_11_2::json corvane::protocol::handle_api(const std::string&)",
         "corvane/server/protocol.cpp", "corvane::protocol::handle_api"},
        {"jix::Error jix::json_util::log_and_return_error(std::string)", "jixshared/json/json_util.cpp",
         "jixshared::json_util::log_and_return_error"},
        {"void corvane::StaticFiles::handle_get(int)::<lambda(int)>", "corvane/server/static_files.cpp",
         "corvane::static_files::StaticFiles::handle_get::{{closure}}"},
        {"int main(int, char**)", "corvane/main.cpp", "corvane::main"},
        {"T jix::pick(T) [with T = int]", "jixshared/util/pick.cpp", "jixshared::pick::pick"},
    };
    for (const auto& c : cases) EXPECT_EQ(function_path(c.pretty, c.file), c.path) << c.pretty;
}

}  // namespace
}  // namespace jix::task_log
