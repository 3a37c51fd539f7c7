/*
 * Tests placement tag masks: which single bits are reserved, the 1-based position of a bit, the
 * 16-bit mask limit, and decode_placement_tag_mask. The decoder turns each set bit, lowest first,
 * into a name. A reserved bit takes its fixed name, and other bits take a trimmed catalogue name
 * or a generated placeholder. Bits above 16 get an unsupported-bit label.
 */
#include "jixshared/records/placement_tag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jixshared/health/placement_tags_bitmask.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

using ::testing::ElementsAre;
using Names = std::vector<std::string>;

TEST(PlacementTagBits, OnlyTheEightLowBitsAreReserved) {
    // Reserved means exactly one bit set within the low eight bits; 0, two bits such as 0x3, and
    // anything above 0x80 are not reserved.
    const std::pair<std::uint64_t, bool> cases[] = {
        {0x1, true}, {0x8, true}, {0x80, true}, {0x0, false}, {0x3, false}, {0x100, false}, {0x8000, false},
    };
    for (const auto& [value, reserved] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(placement_tags_bitmask::is_reserved_bit(value), reserved);
    }
}

TEST(PlacementTagBits, PositionAndMaskLimit) {
    EXPECT_EQ(PlacementTag::bit_position(0x1), 1u);
    EXPECT_EQ(PlacementTag::bit_position(0x200), 10u);
    EXPECT_EQ(PlacementTag::bit_position(0x8000), 16u);
    // 0 has no set bit and yields 65, one past the 64 positions.
    EXPECT_EQ(PlacementTag::bit_position(0), 65u);
    EXPECT_NO_THROW(PlacementTag::validate_placement_tag_mask(0xFFFF));
    try {
        PlacementTag::validate_placement_tag_mask(0x10000);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Invalid placement tag mask");
    }
}

TEST(PlacementTagDecode, OneNamePerSetBitLowestFirst) {
    const std::vector<PlacementTag> catalogue = {
        {0x1, "ignored for reserved bits"}, {0x100, "  fast disk \n"}, {0x200, "   "}, {0x400, "old"}, {0x400, "new"},
    };
    // Worked case 0x107: bits 1, 2 and 3 are reserved and take their fixed names, whatever the
    // catalogue says for 0x1. Bit 9 takes its catalogue name with the spaces trimmed, and reserved
    // bit 4 has an empty name.
    const std::pair<std::uint64_t, Names> cases[] = {
        {0x0, {}},
        {0x107, {"GPU", "WAN", "UPS", "fast disk"}},
        {0x8, {""}},
        {0x88, {"", ""}},
        {0x200, {"Unnamed placement tag [0x200] (#10)"}},  // a blank name counts as none
        {0x800, {"Unnamed placement tag [0x800] (#12)"}},  // no row at all
        {0x400, {"new"}},                                  // the later entry wins
        {0x10001, {"GPU", "Unsupported bit [0x10000]"}},
    };
    for (const auto& [mask, names] : cases) {
        SCOPED_TRACE(mask);
        EXPECT_EQ(PlacementTag::decode_placement_tag_mask(mask, catalogue), names);
    }
    EXPECT_THAT(PlacementTag::decode_placement_tag_mask(0x1ULL << 63, {}),
                ElementsAre("Unsupported bit [0x8000000000000000]"));
}

}  // namespace
}  // namespace jix
