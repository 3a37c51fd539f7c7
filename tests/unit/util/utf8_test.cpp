#include "jixshared/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jix::utf8 {
namespace {

TEST(Utf8, ValidityIsStrict) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xc3\xa4 \xe2\x80\x80 \xf0\x9f\x94\x91 \xf4\x8f\xbf\xbf", true},  // 2, 3 and 4 bytes, U+10FFFF
        {"\x80", false},                                                    // lone continuation byte
        {"\xc3", false},                                                    // truncated
        {"\xe2\x80", false},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(is_valid(text), valid);
    }
}

TEST(Utf8, DecodeStepsOverBadBytes) {
    const std::string text = "a\xff\xc3\xa4";
    std::size_t pos = 0;
    EXPECT_EQ(decode_next(text, pos), U'a');
    EXPECT_EQ(decode_next(text, pos), std::nullopt);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(decode_next(text, pos), U'\u00e4');
    EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace jix::utf8
