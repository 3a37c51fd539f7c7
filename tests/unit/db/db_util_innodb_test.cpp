#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "jixshared/db/db_util.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix {
namespace {

using testing::GIB;
using testing::MIB;

TEST(DBUtilInnodb, BufferPoolIsAQuarterThirdOrHalfOfMemory) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0},          {1024 * MIB, 256},   {1572863999, 374}, {1500 * MIB, 500},
        {4 * GIB, 1365}, {6 * GIB - 1, 2047}, {6 * GIB, 3072},   {16 * GIB, 8192},
    };
    for (const auto& [mem, expected] : cases) EXPECT_EQ(DBUtil::get_innodb_mb(mem), expected) << mem;
}

TEST(DBUtilInnodb, HostMemoryGivesABufferPool) {
    EXPECT_GT(DBUtil::get_innodb_mb(), 0u);
}

}  // namespace
}  // namespace jix
