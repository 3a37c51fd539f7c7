#include <gtest/gtest.h>

#include "corvane/handlers/cluster_handlers.hpp"

namespace corvane {
namespace {

TEST(CsvEscape, QuotesOnlyFieldsThatNeedIt) {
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
    };
    for (const auto& c : cases) EXPECT_EQ(csv_escape(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace corvane
