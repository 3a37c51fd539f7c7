/*
 * Tests placement tag bits: naming creates or renames one row per bit, deleting a user bit empties
 * its name but keeps the row, and added bits need a non-blank name unless they are reserved.
 */
#include "jixshared/records/placement_tag.hpp"

#include "jixshared/records/seed_defaults.hpp"
#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using PlacementTagTest = TenancyTest;

TEST_F(PlacementTagTest, NamingCreatesTheRowAndRenamingKeepsIt) {
    seed_defaults::store_reserved_placement_tags(tx());
    PlacementTag::update_placement_tag_name(tx(), 0x200, "ssd");
    PlacementTag::update_placement_tag_name(tx(), 0x200, "ssd");  // unchanged: still one row
    PlacementTag::update_placement_tag_name(tx(), 0x100, "gpu-big");
    PlacementTag::update_placement_tag_name(tx(), 0x100, "gpu-small");
    // Rows come back in bit order, the three seeded reserved bits first; the repeated and the
    // renamed bit each left a single row.
    EXPECT_EQ(
        PlacementTag::get_all(tx()),
        (std::vector<PlacementTag>{{0x1, "GPU"}, {0x2, "WAN"}, {0x4, "UPS"}, {0x100, "gpu-small"}, {0x200, "ssd"}}));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(PlacementTagTest, DeleteEmptiesOnlyUserBits) {
    PlacementTag::update_placement_tag_name(tx(), 0x100, "ssd");
    // The 0x100 row stays and only its name is cleared, as the read below shows.
    PlacementTag::delete_by_bit_value(tx(), 0x100);
    PlacementTag::delete_by_bit_value(tx(), 0x400);  // no row: nothing to do
    EXPECT_EQ(PlacementTag::get_all(tx()), (std::vector<PlacementTag>{{0x100, ""}}));
    // Zero, masks of two bits, the reserved bit 0x4 and 0x10000 are all refused.
    for (const std::uint64_t bit : {0x0ULL, 0x4ULL, 0x3ULL, 0x180ULL, 0x10000ULL}) {
        SCOPED_TRACE(bit);
        EXPECT_EQ(error_of([&] { PlacementTag::delete_by_bit_value(tx(), bit); }), "Invalid request");
    }
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(PlacementTagTest, AddedUserBitsNeedANonBlankName) {
    PlacementTag::update_placement_tag_name(tx(), 0x100, "ssd");
    // A whitespace-only name counts as blank.
    PlacementTag::update_placement_tag_name(tx(), 0x200, " \t");
    EXPECT_NO_THROW(PlacementTag::validate_added_bits_named(tx(), 0x3));  // reserved bits need no name
    EXPECT_NO_THROW(PlacementTag::validate_added_bits_named(tx(), 0x103));
    // 0x200 has a blank name, 0x400 has no row, and 0x501 carries 0x400 next to the named 0x100.
    for (const std::uint64_t added : {0x200ULL, 0x400ULL, 0x501ULL}) {
        SCOPED_TRACE(added);
        EXPECT_EQ(error_of([&] { PlacementTag::validate_added_bits_named(tx(), added); }),
                  "Cannot set unnamed placement tag");
    }
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace jix::testing
