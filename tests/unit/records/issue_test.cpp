/*
 * Tests the given and family name lists and the issues built from them. The lists must be sorted
 * and free of duplicates and spaces, because the checks below find names by binary search and cut
 * each message at its spaces. Issue::get_random is sampled many times to prove the spread of list
 * sizes, the UUID v4 ids, the impact range of 5 to 59 and the message form of title, given name
 * and family name. to_json is checked to write impact as a number.
 */
#include "jixshared/records/issue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "jixshared/records/issue_names.hpp"

namespace jix {
namespace {

// Binary search gives a right answer only on a sorted list, which the first test proves for both
// name lists.
bool listed(std::span<const std::string_view> list, std::string_view name) {
    return std::binary_search(list.begin(), list.end(), name);
}

TEST(IssueNames, ListsAreSortedDistinctAndHoldTheKnownEnds) {
    for (const auto list : {issue_names::given_names(), issue_names::family_names()}) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        // In a sorted list equal names sit side by side, so adjacent_find finding nothing proves
        // that no name repeats.
        EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end()) << "a name listed twice";
        // Names hold no space, so the issue message below can be cut at its first two spaces.
        for (const auto name : list) EXPECT_EQ(name.find(' '), std::string_view::npos) << name;
    }
    const auto given = issue_names::given_names();
    const auto family = issue_names::family_names();
    EXPECT_EQ(given.size(), 3007u);
    EXPECT_EQ(family.size(), 474u);
    for (const auto name : {"Aaliyah", "Aaron", "Abagail", "Zula"}) EXPECT_TRUE(listed(given, name)) << name;
    for (const auto name : {"Abbott", "Abernathy", "Abshire", "O'Reilly", "Zulauf"})
        EXPECT_TRUE(listed(family, name)) << name;
}

TEST(Issue, RandomListsHaveTheRightShape) {
    // Lowercase hex, with 4 as the version digit and 8, 9, a or b as the variant digit.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::set<std::string> titles = {"Mr.", "Mrs.", "Ms.", "Miss", "Dr."};
    std::set<std::size_t> counts;
    std::set<int> impacts;
    std::set<std::string> ids, seen_titles;
    std::size_t entries = 0;

    // Over 2,000 lists (about 9,000 entries) the chance that some count, title or end of the impact range never
    // shows up is far below 1e-60.
    for (int call = 0; call < 2000; ++call) {
        const auto issues = Issue::get_random();
        counts.insert(issues.size());
        for (const auto& issue : issues) {
            ++entries;
            ids.insert(issue.id);
            impacts.insert(issue.impact);
            EXPECT_TRUE(std::regex_match(issue.id, uuid_v4)) << issue.id;

            // A message is title, space, given name, space, family name; the family name is the
            // whole rest and may hold an apostrophe, as in O'Reilly.
            const auto first = issue.msg.find(' ');
            const auto second = issue.msg.find(' ', first + 1);
            ASSERT_NE(second, std::string::npos) << issue.msg;
            const auto title = issue.msg.substr(0, first);
            seen_titles.insert(title);
            EXPECT_TRUE(titles.contains(title)) << issue.msg;
            EXPECT_TRUE(listed(issue_names::given_names(), issue.msg.substr(first + 1, second - first - 1)))
                << issue.msg;
            EXPECT_TRUE(listed(issue_names::family_names(), issue.msg.substr(second + 1))) << issue.msg;
        }
    }
    // List sizes run from 2 to 7 inclusive, and every size in that range appears.
    EXPECT_EQ(counts, (std::set<std::size_t>{2, 3, 4, 5, 6, 7}));
    EXPECT_GE(*impacts.begin(), 5);
    EXPECT_LE(*impacts.rbegin(), 59);
    EXPECT_TRUE(impacts.contains(5));
    EXPECT_TRUE(impacts.contains(59));
    // Ids are unique across all 2,000 lists, not just within one list.
    EXPECT_EQ(ids.size(), entries) << "ids repeat";
    EXPECT_EQ(seen_titles, titles);
}

TEST(Issue, JsonCarriesImpactAsANumber) {
    const Issue issue{"0b6f7c9e-3d2a-4c1b-9e8f-7a6b5c4d3e2f", "Dr. Aaron O'Reilly", 42};
    EXPECT_EQ(issue.to_json(), nlohmann::json::parse(R"({"id": "0b6f7c9e-3d2a-4c1b-9e8f-7a6b5c4d3e2f",
                                                         "impact": 42, "msg": "Dr. Aaron O'Reilly"})"));
}

}  // namespace
}  // namespace jix
