/*
 * Tests the JSON field readers and the log renderers. Each test reads a parsed body through a JSON
 * Pointer path and checks both the value returned and the lines written to the task log that the
 * fixture installs. Required readers throw Error, log why and ask for the log to be dumped.
 * Optional readers return nullopt and never ask for a dump. render and pretty_for_log are checked
 * for masking credential members and for cutting long output to its beginning plus its total
 * length.
 */
#include "jixshared/json/json_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jixshared/json/json_reader.hpp"
#include "jixshared/log/log_copy.hpp"
#include "jixshared/log/task_log.hpp"

namespace jix::json_util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test runs inside a task log, as request code does.
class JsonUtil : public ::testing::Test {
protected:
    // Declared before scope because members are built in order: the scope binds to an already
    // built log, and on teardown it is removed before the log is destroyed.
    task_log::LogStruct log;
    task_log::Scope scope{log};

    std::string message_of(std::size_t i) const {
        const auto& line = log.lines().at(i);
        return line.substr(line.find(" ms: ") + 5);
    }
};

TEST_F(JsonUtil, U64AcceptsOnlyUnsignedIntegers) {
    EXPECT_EQ(get_u64(json::parse(R"({"n": 5})"), "/n", "ctx"), 5u);
    // A float in two spellings, a negative number, a string, a bool, null, and one past the
    // largest u64; none of them may read as 5.
    for (const char* text : {"5.0", "5e0", "-5", "\"5\"", "true", "null", "18446744073709551616"}) {
        const auto body = json::parse(std::string(R"({"n": )") + text + "}");
        // The optional reader only returns nullopt here; the seven required reads below account
        // for every log line counted afterwards.
        EXPECT_EQ(get_opt_u64(body, "/n"), std::nullopt) << text;
        try {
            get_u64(body, "/n", "create_cluster");
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Invalid Input");
        }
    }
    // One line per failed required read: entries 2 and 3 match the third and fourth texts, "-5"
    // and "\"5\"".
    ASSERT_EQ(log.lines().size(), 7u);
    EXPECT_EQ(message_of(2), "create_cluster: /n not found in Object {\"n\": Number(-5)}");
    EXPECT_EQ(message_of(3), "create_cluster: /n not found in Object {\"n\": String(\"5\")}");
    // The function path in the first line names the helper that logs the failure, not the test.
    EXPECT_THAT(log.lines()[0],
                HasSubstr("@ [jixshared::json_util::log_and_return_error@jixshared/json/json_util.cpp:"));
    EXPECT_TRUE(log.dump_requested());
}

TEST_F(JsonUtil, NarrowIntegersLogTheirOverflow) {
    // Each value sits at or just past a width limit: 255 and 256 for u8, 65535 and 65536 for u16,
    // and 2^32 for u32.
    const auto body = json::parse(R"({"a": 255, "b": 256, "c": 65535, "d": 65536, "e": 4294967296})");
    EXPECT_EQ(get_opt_u8(body, "/a"), 255);
    EXPECT_EQ(get_opt_u8(body, "/b"), std::nullopt);
    EXPECT_EQ(get_opt_u16(body, "/c"), 65535);
    EXPECT_EQ(get_opt_u16(body, "/d"), std::nullopt);
    EXPECT_EQ(get_opt_u32(body, "/e"), std::nullopt);
    // Only the three overflows log, even though they are optional reads; the values that fit add
    // nothing.
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(message_of(0), "Getting /b as u8 > 255: 256");
    EXPECT_EQ(message_of(1), "Getting /d as u16 > 65535: 65536");
    // The u32 overflow message has a different wording from the u8 and u16 ones.
    EXPECT_EQ(message_of(2), "get_opt_u32: /e > u32::MAX (4294967295)");
    EXPECT_FALSE(log.dump_requested()) << "an optional read never asks for printing";

    // A required narrow read logs the overflow line and then the generic not-found line, so two
    // lines are added, and it asks for a dump.
    EXPECT_THROW(get_u8(body, "/b", "ctx"), Error);
    ASSERT_EQ(log.lines().size(), 5u);
    EXPECT_EQ(message_of(3), "Getting /b as u8 > 255: 256");
    EXPECT_THAT(message_of(4), HasSubstr("ctx: /b not found in Object {"));
    EXPECT_TRUE(log.dump_requested());
}

TEST_F(JsonUtil, ListsSkipElementsOfOtherKinds) {
    const auto body =
        json::parse(R"({"s": ["a", 1, null, "b"], "u": [1, -1, 2.0, 3], "f": [1, -2, 2.5, "3"], "e": []})");
    EXPECT_THAT(get_string_array(body, "/s", "c"), ElementsAre("a", "b"));
    // -1 is negative and 2.0 is a float, so only 1 and 3 are read as u64.
    EXPECT_THAT(get_u64_array(body, "/u", "c"), ElementsAre(1u, 3u));
    // The f64 reader takes integers as well as floats and drops only the string "3".
    EXPECT_THAT(get_f64_array(body, "/f", "c"), ElementsAre(1.0, -2.0, 2.5));
    EXPECT_TRUE(get_string_array(body, "/e", "c").empty());
    // Elements are skipped, but a member that is not an array, or is missing, still throws.
    EXPECT_THROW(get_string_array(json::parse(R"({"s": "a"})"), "/s", "c"), Error);
    EXPECT_THROW(get_u64_array(body, "/missing", "c"), Error);
}

TEST_F(JsonUtil, StrictListsRefuseAnyElementOfAnotherKind) {
    const auto body = json::parse(R"({"s": ["a", "b"], "u": [0, 18446744073709551615], "e": [],
        "s_num": ["a", 1], "s_null": [null], "u_neg": [1, -1], "u_float": [2.0], "u_text": ["3"],
        "f": [1, -2, 2.5]})");
    EXPECT_THAT(get_strict_string_array(body, "/s", "c"), ElementsAre("a", "b"));
    // Covers both ends of the u64 range.
    EXPECT_THAT(get_strict_u64_array(body, "/u", "c"), ElementsAre(0u, UINT64_MAX));
    EXPECT_TRUE(get_strict_string_array(body, "/e", "c").empty());
    EXPECT_TRUE(get_strict_u64_array(body, "/e", "c").empty());
    EXPECT_THAT(get_strict_f64_array(body, "/f", "c"), ElementsAre(1.0, -2.0, 2.5));
    // "/u" holds numbers, so it is the wrong kind as a whole for a string list.
    for (const char* path : {"/s_num", "/s_null", "/missing", "/u"}) {
        EXPECT_THROW(get_strict_string_array(body, path, "c"), Error) << path;
    }
    for (const char* path : {"/u_neg", "/u_float", "/u_text", "/s", "/missing"}) {
        EXPECT_THROW(get_strict_u64_array(body, path, "c"), Error) << path;
    }
    // Integers are accepted as f64, as "/f" above shows, so only text, null and a missing member
    // are refused here.
    for (const char* path : {"/u_text", "/s_null", "/missing"}) {
        EXPECT_THROW(get_strict_f64_array(body, path, "c"), Error) << path;
    }
    // The last throw in the f64 loop is for "/missing", so the log ends with its not-found line.
    EXPECT_THAT(log.lines().back(), HasSubstr("c: /missing not found in Object {"));
    EXPECT_TRUE(log.dump_requested());
}

TEST_F(JsonUtil, KindsAreNotConverted) {
    const auto body = json::parse(R"({"t": "true", "one": 1, "num": 12, "empty": ""})");
    EXPECT_EQ(get_opt_bool(body, "/t"), std::nullopt);
    EXPECT_EQ(get_opt_bool(body, "/one"), std::nullopt);
    EXPECT_EQ(get_opt_string(body, "/num"), std::nullopt);
    EXPECT_EQ(get_string(body, "/empty", "c"), "");
    // A kind mismatch on an optional read is silent, and an empty string counts as a present
    // string.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(JsonUtil, PointerSyntax) {
    const auto body = json::parse(R"({"a/b": 1, "m~n": 2, "list": [10, 11], "x": {"y": {"z": 3}}})");
    struct Case {
        const char* path;
        std::optional<std::uint64_t> want;
    };
    // "~1" stands for '/' and "~0" for '~', as in JSON Pointer. A leading zero, a plus sign, an
    // index past the end, a path without a leading slash, and a step into a number all fail.
    const Case cases[] = {{"/a~1b", 1},     {"/m~0n", 2},     {"/list/0", 10}, {"/list/1", 11},
                          {"/list/01", {}}, {"/list/+1", {}}, {"/list/2", {}}, {"list", {}},
                          {"/x/y/z", 3},    {"/x/y/z/w", {}}, {"/nope", {}}};
    for (const auto& c : cases) EXPECT_EQ(get_opt_u64(body, c.path), c.want) << c.path;
    // The empty pointer selects the root itself, and the address returned is that of the body
    // passed in.
    EXPECT_EQ(select(body, ""), &body);
}

TEST(JsonRender, DebugFormWithSecretsMasked) {
    const auto body = json::parse(
        R"({"_passwd": "hunter2", "_token": "abc", "nested": {"session_token": "s", "ssl_key": "k", "token": 1,
            "passwd": null}, "a": [true, null, 1.5, -2, "q\"\\"], "o": {}, "l": [],
            "_node": "node-uuid-1", "_cluster": "cluster-uuid-1"})");
    const auto text = render(body);
    // Members appear in key order. Each masked member becomes String("***") whatever its kind,
    // including the number under "token" and null under "passwd". Other members keep their values.
    EXPECT_EQ(text,
              R"(Object {"_cluster": String("***"), "_node": String("***"), "_passwd": String("***"), )"
              R"("_token": String("***"), "a": Array [Bool(true), Null, )"
              R"(Number(1.5), Number(-2), String("q\"\\")], "l": Array [], "nested": Object {"passwd": String("***"), )"
              R"("session_token": String("***"), "ssl_key": String("***"), "token": String("***")}, "o": Object {}})");
    // Checks that no secret appears anywhere in the text, not only under its own key.
    for (const char* secret : {"hunter2", "\"abc\"", "\"s\"", "\"k\"", "uuid-1"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(JsonRender, ALargeValueShowsItsBeginningAndItsLength) {
    const std::string data(3'000'000, 'A');
    const json body = {{"_node", "n-secret"}, {"data", data}, {"log_type", 0}};
    // The whole text is built with "_node" already masked, so the reported length is the length of
    // the masked output.
    const std::string whole =
        R"(Object {"_node": String("***"), "data": String(")" + data + R"("), "log_type": Number(0)})";
    const std::string text = render(body);
    // Only the first COPY_BYTES of the written text are kept, followed by the whole length in
    // bytes.
    EXPECT_EQ(text, whole.substr(0, task_log::COPY_BYTES) + "... (" + std::to_string(whole.size()) + " bytes)");

    // Escapes count in the length as they are written.
    const json escaped = {{"k", std::string(5000, '\n')}};
    // Each newline is written as the two characters \n, so 5000 give 10000, plus 24 for Object
    // {"k": String("")} makes 10024. The cut counts written bytes, so here it ends in the middle
    // of an escape.
    EXPECT_TRUE(render(escaped).ends_with("\\n\\... (10024 bytes)")) << render(escaped).substr(4090);
}

TEST(JsonRender, NoCutShowsAnyPartOfASecret) {
    // Wherever the cut falls around a credential member, its value never shows, not even its first bytes.
    const std::string secret = "Zq9Zq9Zq9Zq9";
    // Padding from 40 below to 10 above COPY_BYTES moves the cut across the "token" member and the
    // nested "_passwd" member, before, inside and after each.
    for (std::size_t pad = task_log::COPY_BYTES - 40; pad < task_log::COPY_BYTES + 10; ++pad) {
        const json body = {{"a", std::string(pad, 'x')}, {"token", secret}, {"z", {{"_passwd", secret}}}};
        for (const std::string& text : {render(body), pretty_for_log(body)}) {
            EXPECT_EQ(text.find("Zq"), std::string::npos) << pad << ": " << text.substr(text.size() - 80);
            // Each padded body is longer than COPY_BYTES, so every output is cut and ends with its
            // length.
            EXPECT_TRUE(text.ends_with(" bytes)")) << pad;
        }
    }
}

TEST(JsonPrettyForLog, IsTheMaskedReplyAsWrittenAndCutWhenLong) {
    const json reply =
        json::parse(R"({"_status": "OK", "token": "live", "list": [1, -2, 2.5, 1e300, true, null, [], {}],
        "nested": {"session_token": {"a": 1}, "name": "Zürich \"q\" \\ \u0001\u001f\b\f\n\r\t\u007f"},
        "empty": "", "deep": [[{"x": [{}]}]]})");
    // The expected text is the masked reply pretty-printed with an indent of 2, so escapes,
    // non-ASCII text and nested empty containers are written exactly as dump writes them.
    const std::string written = masked(reply).dump(2);
    EXPECT_EQ(pretty_for_log(reply), written);
    // Values that are not objects are printed as they are, with no wrapper.
    EXPECT_EQ(pretty_for_log(json::array()), "[]");
    EXPECT_EQ(pretty_for_log(json("s")), "\"s\"");

    json large = {{"rows", json::array()}};
    // Two thousand rows make the dump longer than COPY_BYTES, so it is cut the same way render
    // cuts, with the length taken from the masked text.
    for (int i = 0; i < 2000; ++i) large["rows"].push_back({{"i", i}, {"passwd", "p"}});
    const std::string whole = masked(large).dump(2);
    EXPECT_EQ(pretty_for_log(large),
              whole.substr(0, task_log::COPY_BYTES) + "... (" + std::to_string(whole.size()) + " bytes)");
}

}  // namespace
}  // namespace jix::json_util
