/*
 * Table test of csv_escape. A field is wrapped in double quotes, with each inner quote doubled,
 * only when it holds a comma, double quote, line feed or carriage return.
 */
#include <gtest/gtest.h>

#include "corvane/handlers/cluster_handlers.hpp"

namespace corvane {
namespace {

TEST(CsvEscape, QuotesOnlyFieldsThatNeedItAndDisarmsFormulas) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"edge-01", "edge-01"},
        {"  ; \t;", "  ; \t;"},
        {"Zürich ☃", "Zürich ☃"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\r", "\"cr\r\""},
        {"Zürich, \"Süd\"", "\"Zürich, \"\"Süd\"\"\""},
        // Texts a spreadsheet would read as a formula.
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"http://x.test\",\"a\")", "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"a\"\")\""},
        {"a=b-c", "a=b-c"},
        {" =1", " =1"},
    };
    // A leading =, +, -, @, tab or carriage return gets an apostrophe first, and the quoting rule
    // then applies to the prefixed text, as the "\rx" case shows. The same signs later in the
    // text, or after a space, stay as they are.
    for (const auto& c : cases) EXPECT_EQ(csv_escape(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace corvane
