/*
 * Pins the reserved placement tags to GPU, WAN and UPS on bits 1, 2 and 4, listed in ascending bit
 * order.
 */
#include "jixshared/health/placement_tags_bitmask.hpp"

#include <gtest/gtest.h>

namespace jix {
namespace {

TEST(PlacementTagsBitmask, ReservedNamesAreGpuWanUpsInBitOrder) {
    const std::vector<std::pair<std::uint16_t, std::string>> expected = {{1, "GPU"}, {2, "WAN"}, {4, "UPS"}};
    EXPECT_EQ(placement_tags_bitmask::get_reserved_bits_with_names(), expected);
}

}  // namespace
}  // namespace jix
