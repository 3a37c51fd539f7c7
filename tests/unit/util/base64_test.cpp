#include "jixshared/util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "jixshared/util/error.hpp"

namespace jix::base64 {
namespace {

// The RFC 4648 test vectors, both ways.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes);
    }
}

TEST(Base64, UnpaddedFormHasNoEqualsSigns) {
    EXPECT_EQ(encode_unpadded(std::string("fo")), "Zm8");
    EXPECT_EQ(decode_unpadded("Zm8"), "fo");
    EXPECT_EQ(decode_unpadded("Zm9vYmFy"), "foobar");
    for (const char* text : {"Zm8=", "Z", "Zm9vY"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decode_unpadded(text), Error);
    }
}

// Every text but the one canonical spelling is refused, with the fault named.
TEST(Base64, StrictDecodingRefusesEverythingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm8", "InvalidLength(3)"},     // padding missing
        {"Zg=", "InvalidLength(3)"},     // padding short
        {"Zg===", "InvalidLength(5)"},   // padding too long
        {"Z===", "InvalidByte(1, 61)"},  // only one symbol before the padding
        {"====", "InvalidByte(0, 61)"},        {"Zg==Zm8=", "InvalidByte(2, 61)"},  // padding inside the text
        {"Zm 8", "InvalidByte(2, 32)"},                                             // white space
        {"Zm9v\nYmFy", "InvalidLength(9)"},    {"Zm9v\nYmF", "InvalidByte(4, 10)"},
        {"Zm-_", "InvalidByte(2, 45)"},         // the URL-safe alphabet
        {"Zh==", "InvalidLastSymbol(1, 104)"},  // "f" with stray low bits
        {"Zm9=", "InvalidLastSymbol(2, 57)"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        try {
            decode(text);
            ADD_FAILURE() << "decoded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), fault);
        }
    }
}

}  // namespace
}  // namespace jix::base64
