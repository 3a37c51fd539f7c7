#include <gtest/gtest.h>

#include <string>

#include "corvane/handlers/placement_tag_handlers.hpp"

namespace corvane {
namespace {

TEST(PlacementTagName, ControlsGoThenWhiteSpaceIsTrimmedThenFiftyCharactersKept) {
    const std::string fifty_a(50, 'a');
    std::string fifty_snowmen;
    for (int i = 0; i < 50; ++i) fifty_snowmen += "☃";
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"rack-7", "rack-7"},
        {" GPU\t", "GPU"},
        {"a\x01"
         "b\x1f"
         "c\x7f"
         "d",
         "abcd"},
        {"\n\r\t \x02", ""},
        // NO-BREAK SPACE and IDEOGRAPHIC SPACE are white space; a C1 control (U+0085 is also white space) is not
        // removed as a control but trimmed at the ends; U+0080 stays.
        {"\u00a0\u3000fast\u3000", "fast"},
        {"x\u0080y", "x\u0080y"},
        {"\u0085edge\u0085", "edge"},
        {std::string(60, 'a'), fifty_a},
        // Characters, not bytes: fifty three-byte characters are kept whole.
        {fifty_snowmen + "☃☃", fifty_snowmen},
        // The cut comes after the trim, so a cleaned name may end in a space.
        {"  " + std::string(49, 'b') + " tail", std::string(49, 'b') + " "},
        // A control removed inside the name can bring white space to the end, which is then trimmed.
        {"ok \x01", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_placement_tag_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace corvane
