/*
 * Tests two JixCtlHandlers helpers: clean_submitted_ips, which filters a JSON array of submitted
 * addresses, and order_lmp_urls, which sorts page entries.
 */
#include "corvane/handlers/jix_ctl_handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

TEST(NodeConfigIps, KeepsTrimmedTextsInRequestOrder) {
    const auto ips = json::parse(R"([" 10.0.0.1 ", "", "   ", 5, null, ["10.0.0.9"], {"ip": "x"}, true,
                                    "10.0.0.2", "\u3000fd00::1\n", "10.0.0.2"])");
    // Only string elements count. Each is trimmed, including an ideographic space and a line feed,
    // and dropped if nothing remains; duplicates and request order stay.
    EXPECT_THAT(JixCtlHandlers::clean_submitted_ips(ips), ElementsAre("10.0.0.1", "10.0.0.2", "fd00::1", "10.0.0.2"));
    EXPECT_TRUE(JixCtlHandlers::clean_submitted_ips(json::array()).empty());
}

TEST(NodeConfigPages, ByPriorityThenUrlBytes) {
    const std::vector<LmpEntry> entries = {
        {5, "b.example"}, {1, "z.example"},        {5, "a.example"}, {5, "B.example"},
        {5, "a.ex"},      {2, "\xc3\xa9.example"}, {2, "f.example"},
    };
    // Entries sort by priority ascending, then by URL compared byte by byte. So "B" (0x42)
    // precedes "a", and the two-byte é follows every ASCII name.
    EXPECT_EQ(JixCtlHandlers::order_lmp_urls(entries),
              (std::vector<LmpEntry>{{1, "z.example"},
                                     {2, "f.example"},
                                     {2, "\xc3\xa9.example"},  // bytes above 0x7f sort after ASCII
                                     {5, "B.example"},         // capitals before small letters
                                     {5, "a.ex"},              // a prefix first
                                     {5, "a.example"},
                                     {5, "b.example"}}));
}

}  // namespace
}  // namespace corvane
