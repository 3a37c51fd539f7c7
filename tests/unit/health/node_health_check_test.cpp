/*
 * Tests NodeHealthCheck's disk, swap and RAM checks on made-up MountedFs and MemInfo values.
 * check_disk_space maps "/", "/var/lib/mysql" and "/tmp", in that order, each to a mount point,
 * and yields one record per path found plus issue texts. check_swap compares swap with
 * recommended_swap_mb, and figures are cut to whole gigabytes.
 */
#include "jixshared/health/node_health_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_helpers.hpp"

namespace jix {
namespace {

using testing::GIB;
using testing::MIB;

using host_info::MemInfo;
using host_info::MountedFs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file system of `total` bytes with `used` of them taken.
MountedFs fs(std::string mount_point, std::uint64_t total, std::uint64_t used) {
    // available_bytes is total minus used, so used must not exceed total.
    return MountedFs{.mount_point = std::move(mount_point), .total_bytes = total, .available_bytes = total - used};
}

// Renders each disk record as "path on mount point", so records and their order compare as
// strings.
std::vector<std::string> mount_points_of(const DiskCheck& check) {
    std::vector<std::string> out;
    for (const auto& d : check.disks) out.push_back(d.path + " on " + d.mount_point);
    return out;
}

TEST(NodeHealthCheckDisk, FullMeansAboveEightyPercent) {
    struct Case {
        std::uint64_t total, used;
        std::vector<std::string> issues;
        std::uint64_t used_pct;
    };
    // A file system counts as full only above 80 percent. Exactly 80 GiB of 100 passes, while 8004
    // of 10000 MiB is 80.04 percent and reads 80.0; used_pct cuts to an integer. With a single
    // "/", all three paths share it, yet only one issue appears.
    const std::vector<Case> cases = {
        {100 * GIB, 80 * GIB, {}, 80},
        {10000 * MIB, 8004 * MIB, {"Filesystem / at 80.0% full"}, 80},
        {1000 * MIB, 859 * MIB, {"Filesystem / at 85.9% full"}, 85},
        {100, 100, {"Filesystem / at 100.0% full"}, 100},
    };
    for (const auto& c : cases) {
        const auto check = NodeHealthCheck::check_disk_space({fs("/", c.total, c.used)});
        EXPECT_EQ(check.issues, c.issues) << c.total << " / " << c.used;
        ASSERT_EQ(check.disks.size(), 3u) << "every path sits on /";
        EXPECT_EQ(check.disks[0].used_pct, c.used_pct);
    }
}

TEST(NodeHealthCheckDisk, RecordCarriesFiguresInWholeGigabytes) {
    const auto check =
        NodeHealthCheck::check_disk_space({fs("/", 100 * GIB - 1, 50 * GIB - 1), fs("/tmp", 10 * GIB, 0)});
    EXPECT_THAT(check.issues, IsEmpty());
    ASSERT_EQ(check.disks.size(), 3u);
    const auto& root = check.disks[0];
    EXPECT_EQ(root.path, "/");
    EXPECT_EQ(root.mount_point, "/");
    // used_gb and total_gb are bytes divided by GIB and cut, so 50 GiB less one byte gives 49.
    EXPECT_EQ(root.used_gb, 49u);
    EXPECT_EQ(root.total_gb, 99u);
    EXPECT_EQ(root.used_pct, 49u) << "49.99...% is cut, not rounded";
    EXPECT_EQ(check.disks[2].path, "/tmp");
    EXPECT_EQ(check.disks[2].mount_point, "/tmp");
    EXPECT_EQ(check.disks[2].used_gb, 0u);
    EXPECT_EQ(check.disks[2].total_gb, 10u);
}

TEST(NodeHealthCheckDisk, PathGoesToLongestWholeComponentPrefix) {
    struct Case {
        std::vector<std::string> mounts;
        std::string mysql_mount;
    };
    // A mount point matches only as a whole-component prefix of the path, so "/var/li" and
    // "/var/lib/my" never match /var/lib/mysql. Among matches, the longest wins whatever the list
    // order.
    const std::vector<Case> cases = {
        {{"/", "/var/lib/mysql"}, "/var/lib/mysql"},
        {{"/", "/var/lib/mysql", "/var/lib"}, "/var/lib/mysql"},
        {{"/var/lib", "/"}, "/var/lib"},
        {{"/", "/var/li"}, "/"},
        {{"/", "/var/lib/mysql2", "/var/lib/my"}, "/"},
        {{"/", "/var"}, "/var"},
    };
    for (const auto& c : cases) {
        std::vector<MountedFs> list;
        for (const auto& m : c.mounts) list.push_back(fs(m, 10 * GIB, GIB));
        const auto check = NodeHealthCheck::check_disk_space(list);
        ASSERT_EQ(check.disks.size(), 3u);
        EXPECT_EQ(check.disks[1].mount_point, c.mysql_mount) << ::testing::PrintToString(c.mounts);
        EXPECT_EQ(check.disks[0].mount_point, "/");
    }
}

TEST(NodeHealthCheckDisk, EquallyLongMountPointsTakeTheLastListed) {
    // Of two equally long matches the later entry wins. The 20 GiB file system with 1 GiB used
    // replaces the 90 percent full one, so no issue appears.
    const auto check = NodeHealthCheck::check_disk_space({fs("/", 10 * GIB, 9 * GIB), fs("/", 20 * GIB, GIB)});
    EXPECT_THAT(check.issues, IsEmpty());
    ASSERT_EQ(check.disks.size(), 3u);
    EXPECT_EQ(check.disks[0].total_gb, 20u);
}

TEST(NodeHealthCheckDisk, SharedFileSystemGivesARecordPerPathAndOneIssue) {
    const auto check =
        NodeHealthCheck::check_disk_space({fs("/", 100 * GIB, 90 * GIB), fs("/var/lib/mysql", 100 * GIB, 85 * GIB)});
    EXPECT_THAT(check.issues, ElementsAre("Filesystem / at 90.0% full", "Filesystem /var/lib/mysql at 85.0% full"));
    EXPECT_THAT(mount_points_of(check), ElementsAre("/ on /", "/var/lib/mysql on /var/lib/mysql", "/tmp on /"));
}

TEST(NodeHealthCheckDisk, MissingOrSizelessFileSystemGivesIssueAndNoRecord) {
    struct Case {
        std::vector<MountedFs> list;
        std::vector<std::string> issues;
        std::vector<std::string> records;
    };
    // A path without a matching mount point gives a "not found" issue and no record. A zero total
    // gives an "invalid total size" issue and no record for every path on it, so a sizeless "/"
    // yields that text three times, unlike the full case.
    const std::vector<Case> cases = {
        {{},
         {"Filesystem for / not found", "Filesystem for /var/lib/mysql not found", "Filesystem for /tmp not found"},
         {}},
        {{fs("/var/lib/mysql", GIB, 0)},
         {"Filesystem for / not found", "Filesystem for /tmp not found"},
         {"/var/lib/mysql on /var/lib/mysql"}},
        {{fs("/", GIB, 0), fs("/tmp", 0, 0)},
         {"Filesystem /tmp has invalid total size"},
         {"/ on /", "/var/lib/mysql on /"}},
        {{fs("/", 0, 0)},
         {"Filesystem / has invalid total size", "Filesystem / has invalid total size",
          "Filesystem / has invalid total size"},
         {}},
    };
    for (const auto& c : cases) {
        const auto check = NodeHealthCheck::check_disk_space(c.list);
        EXPECT_EQ(check.issues, c.issues);
        EXPECT_EQ(mount_points_of(check), c.records);
    }
}

TEST(NodeHealthCheckSwap, RecommendationFollowsMemory) {
    // At these points the result is the memory in whole MiB up to 4 GiB, then 4096 plus half the
    // MiB above 4 GiB, capped at 16384. For example, 16 GiB gives 4096 + 12288 / 2 = 10240.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0},          {2 * GIB, 2048},   {4294967295, 4095}, {4294967296, 4096},
        {8 * GIB, 6144}, {16 * GIB, 10240}, {32 * GIB, 16384},  {64 * GIB, 16384},
    };
    for (const auto& [mem, expected] : cases) EXPECT_EQ(NodeHealthCheck::recommended_swap_mb(mem), expected) << mem;
}

TEST(NodeHealthCheckSwap, SwapBelowRecommendationIsTheOneIssue) {
    struct Case {
        std::uint64_t mem_total, swap_total;
        std::vector<std::string> issues;
    };
    // Swap is cut to whole MiB, so one byte short of 6144 MiB reads 6143 and falls below the
    // recommendation. Equal or more gives no issue.
    const std::vector<Case> cases = {
        {8 * GIB, 6144 * MIB, {}},
        {8 * GIB, 6144 * MIB - 1, {"swap 6143MB is below recommended 6144MB"}},
        {64 * GIB, 0, {"swap 0MB is below recommended 16384MB"}},
        {64 * GIB, 32 * GIB, {}},
        {4294967295, 4095 * MIB, {}},
    };
    for (const auto& c : cases) {
        const auto check = NodeHealthCheck::check_swap(MemInfo{.mem_total = c.mem_total, .swap_total = c.swap_total});
        EXPECT_EQ(check.issues, c.issues) << c.mem_total << " / " << c.swap_total;
    }
}

TEST(NodeHealthCheckSwap, FiguresInWholeGigabytes) {
    const auto check = NodeHealthCheck::check_swap(
        MemInfo{.mem_total = 2 * GIB, .swap_total = 8 * GIB, .swap_free = 5 * GIB + GIB / 2});
    // Used swap is total minus free: 8 − 5.5 = 2.5 GiB, cut to 2. Free is 5.5 GiB, cut to 5.
    EXPECT_EQ(check.swap_total_gb, 8u);
    EXPECT_EQ(check.swap_used_gb, 2u);
    EXPECT_EQ(check.swap_free_gb, 5u);
    // Figures read a moment apart may disagree; used never wraps around.
    EXPECT_EQ(NodeHealthCheck::check_swap(MemInfo{.swap_total = GIB, .swap_free = 2 * GIB}).swap_used_gb, 0u);
}

TEST(NodeHealthCheckRam, FiguresInWholeGigabytes) {
    // Used RAM is total minus available: 16 − 5.5 = 10.5 GiB, cut to 10.
    const auto ram = NodeHealthCheck::check_ram(MemInfo{.mem_total = 16 * GIB, .mem_available = 5 * GIB + GIB / 2});
    EXPECT_EQ(ram.total_gb, 16u);
    EXPECT_EQ(ram.used_gb, 10u);
    EXPECT_EQ(ram.available_gb, 5u);
}

}  // namespace
}  // namespace jix
