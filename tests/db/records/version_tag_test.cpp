/*
 * Checks the version tag catalogue and a version's scheduled tag changes. Tag::upsert_all inserts
 * a tag or renames it by bit value, and delete_by_bit_value keeps the row but blanks its name.
 * Scheduled changes are listed earliest first and deleted per version and bit.
 */
#include "jixshared/records/version_tag.hpp"

#include "jixshared/records/version_tag_change_schedule.hpp"
#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using VersionTagTest = UnitTest;

TEST_F(VersionTagTest, CatalogueKeepsDeletedTagsWithEmptyNames) {
    // Clears the catalogue so the test starts with no tags.
    tx().exec("DELETE FROM version_tags");
    EXPECT_TRUE(Tag::get_all(tx()).empty());
    Tag::upsert_all(tx(), {{0x20, "canary"}, {0x1, "PRODUCTION"}});
    // Upserting 0x20 again renames it from "canary" to "beta".
    Tag::upsert_all(tx(), {{0x20, "beta"}});
    Tag::delete_by_bit_value(tx(), 0x1);
    Tag::delete_by_bit_value(tx(), 0x4000);  // no row: nothing happens
    // Deleting 0x1 kept its row with an empty name, and the list is ordered by bit value.
    EXPECT_EQ(Tag::get_all(tx()), (std::vector<Tag>{{0x1, ""}, {0x20, "beta"}}));
    EXPECT_TRUE(Tag::get_all(tx()).front().is_reserved());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(VersionTagTest, PlansListEarliestFirstAndGoTogether) {
    const auto unit = add_unit(add_tenant("acme"), 1);
    const auto id = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1).unit_version_id;
    const auto late = ScheduledVersionTagChange::create(tx(), id, 0x20, 2000);
    const auto past = ScheduledVersionTagChange::create(tx(), id, 0x20, 10);
    const auto other = ScheduledVersionTagChange::create(tx(), id, 0x40, 1500);
    const auto sid = static_cast<std::int64_t>(id);
    // The plans come back by time (10, 1500, 2000), not in creation order, with the version id
    // held as a signed value.
    EXPECT_EQ(ScheduledVersionTagChange::get_by_unit_version(tx(), id),
              (std::vector<ScheduledVersionTagChange>{
                  {past, sid, 0x20, 10}, {other, sid, 0x40, 1500}, {late, sid, 0x20, 2000}}));
    // Deleting bit 0x20 removes both of its plans and keeps the one for 0x40.
    ScheduledVersionTagChange::delete_by_unit_version_and_bit_value(tx(), id, 0x20);
    EXPECT_EQ(ScheduledVersionTagChange::get_by_unit_version(tx(), id),
              (std::vector<ScheduledVersionTagChange>{{other, sid, 0x40, 1500}}));
    EXPECT_TRUE(ScheduledVersionTagChange::get_by_unit_version(tx(), id + 1000).empty());
}

}  // namespace
}  // namespace jix::testing
