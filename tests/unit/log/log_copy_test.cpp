#include "jixshared/log/log_copy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace jix::task_log {
namespace {

TEST(LogCopy, KeepsTheBeginningAndSaysTheWholeLength) {
    struct Case {
        std::string text;
        std::size_t keep;
        std::string shown;
    };
    const Case cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd... (5 bytes)"},
        // A character the cut would split is left out whole.
        {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},
        {"ab\xe2\x98\x83z", 4, "ab... (6 bytes)"},
        {"ab\xe2\x98\x83z", 5, "ab\xe2\x98\x83... (6 bytes)"},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80... (8 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_copy(c.text, c.keep), c.shown) << c.text << " / " << c.keep;
    // The expected text is formatted rather than concatenated: GCC 12 at -O2 takes an inlined std::string operator+
    // of a long string for a write past a short string's inline buffer (-Warray-bounds, a known false positive).
    EXPECT_EQ(cut_copy(std::string(COPY_BYTES + 1, 'a')),
              fmt::format("{}... (4097 bytes)", std::string(COPY_BYTES, 'a')));
}

TEST(LogCopy, PiecesPastTheKeptPartAreCountedOnly) {
    LogCopy copy(6);
    copy.append("abc");
    copy.append('d');
    EXPECT_EQ(copy.room(), 2u);
    copy.append("efgh");
    copy.skip(1'000'000);
    copy.append("ij");
    EXPECT_EQ(copy.room(), 0u);
    EXPECT_EQ(copy.total(), 1'000'010u);
    EXPECT_EQ(std::move(copy).finish(), "abcdef... (1000010 bytes)");
}

}  // namespace
}  // namespace jix::task_log
