/*
 * Tests parse_body, the reader for request bodies: how numbers keep their kind, the limits on
 * nesting and element count, object key order, and error texts that never echo the input. It also
 * tests masked, which copies a value with credential fields hidden.
 */
#include "jixshared/json/json_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "jixshared/util/error.hpp"

namespace jix::json_util {
namespace {

using nlohmann::json;

std::string nested_arrays(std::size_t depth) {
    // Opening brackets, then as many closing ones, so 2 gives "[[]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

// Returns the thrown error's message, or "(parsed)" when parse_body succeeds.
std::string parse_error(std::string_view text) {
    try {
        parse_body(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "(parsed)";
}

TEST(JsonReader, NumbersKeepTheKindTheTextWroteThemIn) {
    using T = json::value_t;
    const struct {
        const char* text;
        T kind;
    } cases[] = {
        {"5", T::number_unsigned},
        {"0", T::number_unsigned},
        {"18446744073709551615", T::number_unsigned},
        {"-5", T::number_integer},
        {"-9223372036854775808", T::number_integer},
        {"-0", T::number_float},
        {"5.0", T::number_float},
        {"5e0", T::number_float},
        {"18446744073709551616", T::number_float},
        {"-9223372036854775809", T::number_float},
    };
    // Non-negative integers that fit 64 bits stay unsigned, and negative ones that fit a signed
    // 64-bit value stay signed. A fraction, an exponent, minus zero or too large a magnitude makes
    // a double.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const json v = parse_body(std::string(" {\"n\": ") + c.text + "} ");
        EXPECT_EQ(v.at("n").type(), c.kind);
    }
    // Minus zero becomes a double equal to 0.0 whose sign bit is still set.
    const double minus_zero = parse_body("[-0]").at(0).get<double>();
    EXPECT_EQ(minus_zero, 0.0);
    EXPECT_TRUE(std::signbit(minus_zero));
}

TEST(JsonReader, NestingIsLimitedTo127Levels) {
    EXPECT_TRUE(parse_body(nested_arrays(127)).is_array());
    EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded: more than 127 nested arrays and objects");
    // The object adds a level, so 127 arrays inside it make 128 and are refused.
    EXPECT_EQ(parse_error("{\"a\":" + nested_arrays(127) + "}").substr(0, 9), "recursion");
}

// A body of n values in one array, or of n members in one object: the shapes that cost the most memory per byte.
std::string many(const char* open, const char* item, const char* close, std::size_t n, bool numbered = false) {
    // With numbered, members get the distinct names "a0", "a1", ..., so none collapses as a
    // duplicate and each costs both a name and a value.
    std::string text = open;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        text += numbered ? fmt::format("\"a{}\":0", i) : std::string(item);
    }
    return text + close;
}

TEST(JsonReader, ValuesAndNamesAreLimitedToTheElementBudget) {
    // Each case fills the budget exactly (the outer array or object counts too), then goes one past it.
    const std::string refused = "element limit exceeded: more than 65536 values and member names";
    const struct {
        const char* name;
        std::string fits, beyond;
    } cases[] = {
        {"objects", many("[", "{}", "]", 65'535), many("[", "{}", "]", 65'536)},
        {"arrays", many("[", "[]", "]", 65'535), many("[", "[]", "]", 65'536)},
        {"numbers", many("[", "0", "]", 65'535), many("[", "0", "]", 65'536)},
        {"members", many("{", "", "}", 32'767, true), many("{", "", "}", 32'768, true)},
    };
    // 65535 items plus the outer array make 65536 elements and pass; one more item is refused.
    // 32767 members are 65534 names and values plus the object, while 32768 members make 65537.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error(c.fits), "(parsed)");
        EXPECT_EQ(parse_error(c.beyond), refused);
    }
}

TEST(JsonReader, ObjectsAreSortedAndKeepTheLastDuplicate) {
    // Keys come out sorted, and of the two "b" members the later value, 3, is kept.
    EXPECT_EQ(parse_body(R"({"b": 1, "a": 2, "b": 3})").dump(), R"({"a":2,"b":3})");
}

TEST(JsonReader, ErrorsNameThePlaceButNeverQuoteTheText) {
    // The last one's token holds the texts nlohmann writes around a token, and a control character ends it.
    for (const char* text : {R"({"_passwd": "secret\q"})", R"({"_passwd": "secret)", "{} secret", "", "   ",
                             "{\"_passwd\": \"x; expected secret; last read: 'secret\x01\"}"}) {
        SCOPED_TRACE(text);
        // Each text holds "secret" inside a string, after the value or inside a token. The message
        // must give a byte position yet never contain that word.
        const auto message = parse_error(text);
        EXPECT_NE(message, "(parsed)");
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        EXPECT_NE(message.find(" at byte "), std::string::npos) << message;
    }
}

TEST(JsonReader, MaskedCopyHidesCredentialsAtEveryDepth) {
    const json value = {{"_token", "t"}, {"user", {{"passwd", "p"}, {"name", "n"}}}, {"list", {{{"ssl_key", "k"}}}}};
    // masked replaces the values of _token, passwd, ssl_key and registry_passwd with "***" inside
    // nested objects and arrays. It leaves other keys as they are and returns a copy.
    EXPECT_EQ(
        masked(value),
        json({{"_token", "***"}, {"user", {{"passwd", "***"}, {"name", "n"}}}, {"list", {{{"ssl_key", "***"}}}}}));
    EXPECT_EQ(value.at("_token"), "t") << "the original is untouched";

    // A cluster unit manifest carries registry passwords inside each container's details.
    const json manifest = {{"units", {{{"details", {{"registry_passwd", "r"}, {"registry_user", "u"}}}}}}};
    EXPECT_EQ(masked(manifest),
              json({{"units", {{{"details", {{"registry_passwd", "***"}, {"registry_user", "u"}}}}}}}));
}

}  // namespace
}  // namespace jix::json_util
