/*
 * Tests JixSizing::get_sizing_notes, which adds a memory note only when the needed gigabytes
 * exceed the host's.
 */
#include "jixshared/health/jix_sizing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/test_helpers.hpp"

namespace jix {
namespace {

using testing::GIB;

TEST(JixSizing, NoteOnlyWhenNeededExceedsExisting) {
    struct Case {
        std::uint64_t mem_total, clusters;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {16 * GIB, 300, {}},
        {16 * GIB, 600, {"Memory: needed 18GB less than existing 16GB"}},
        {4 * GIB, 100, {}},
        {4 * GIB, 200, {"Memory: needed 5GB less than existing 4GB"}},
        {16 * GIB, 0, {}},
        // 8192 + 16 * (2^64 - 1) + 1500 MiB, divided by 1024: no wrap-around to a small figure.
        {16 * GIB,
         std::numeric_limits<std::uint64_t>::max(),
         {"Memory: needed 288230376151711753GB less than existing 16GB"}},
    };
    // At 16 GiB, 600 clusters need (8192 + 16 × 600 + 1500) MiB = 19292 MiB, cut to 18 GB, which
    // is above 16. 300 clusters need 14492 MiB, that is 14 GB, and get no note.
    for (const auto& c : cases) EXPECT_EQ(JixSizing::get_sizing_notes(c.clusters, c.mem_total), c.notes) << c.clusters;
}

}  // namespace
}  // namespace jix
