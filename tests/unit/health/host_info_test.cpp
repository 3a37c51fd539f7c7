/*
 * Tests host_info's parsers for mount and memory tables given as text and its UTF-8 repair. It
 * also runs the readers that feed NodeHealthCheck against the running host.
 */
#include "jixshared/health/host_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jixshared/health/node_health_check.hpp"

namespace jix::host_info {
namespace {

using ::testing::ElementsAre;

TEST(HostInfo, MountTableKeepsRealFileSystemsAndDecodesEscapes) {
    const std::string table =
        "proc /proc proc rw,relatime 0 0\n"
        "sysfs /sys sysfs rw 0 0\n"
        "devtmpfs /dev devtmpfs rw 0 0\n"
        "/dev/vda1 / ext4 rw,relatime 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "tmpfs /run/user/1000 tmpfs rw 0 0\n"
        "/dev/sdb1 /run/media/ann/USB\\040Stick vfat rw 0 0\n"
        "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
        "systemd-1 /home autofs rw 0 0\n"
        "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
        "hugetlbfs /dev/hugepages hugetlbfs rw 0 0\n"
        "server:/export /mnt/nfs nfs4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/sdc1 /var/lib/mysql xfs rw 0 0\n"
        "/dev/sdd1 /srv/tab\\011back\\134slash ext4 rw 0 0\n"
        "/dev/sde1 /sysroot ext4 rw 0 0\n"
        "/dev/sdf1 /data/\xff\\040x ext4 rw 0 0\n"
        "overlay / overlay rw 0 0\n";
    // The proc, sysfs, devtmpfs, cgroup2, autofs, squashfs, hugetlbfs and nfs4 lines and the tmpfs
    // mounts under /run are dropped. The tmpfs on /tmp, the overlay and the device mounts stay in
    // table order, both "/" entries included. The octal escapes \040, \011 and \134 become space,
    // tab and backslash, and the raw byte 0xff passes through.
    EXPECT_THAT(parse_mount_table(table), ElementsAre("/", "/run/media/ann/USB Stick", "/tmp", "/var/lib/mysql",
                                                      "/srv/tab\tback\\slash", "/sysroot", "/data/\xff x", "/"));
}

TEST(HostInfo, InvalidUtf8BecomesReplacementCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/data/caf\xc3\xa9", "/data/caf\xc3\xa9"},
        {"/data/\xff", "/data/\xEF\xBF\xBD"},
        {"/a\xe2\x82/b", "/a\xEF\xBF\xBD/b"},        // a three-byte sequence cut short is one replacement
        {"/\xc0\xaf", "/\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form: each byte replaced
        {"/\xed\xa0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"/\xf0\x9f\x92\xbe", "/\xf0\x9f\x92\xbe"},
        {"/\xf4\x90\x80\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"/end\xe2", "/end\xEF\xBF\xBD"},
    };
    // Bytes that do not form valid UTF-8 become U+FFFD. A valid but cut-short start gives one
    // replacement, while overlong forms, surrogates and code points above U+10FFFF give one per
    // byte.
    for (const auto& [in, out] : cases) EXPECT_EQ(to_utf8_lossy(in), out);
}

TEST(HostInfo, MemInfoInBytesWithEstimateWhenMemAvailableIsMissing) {
    const auto modern = parse_mem_info(
        "MemTotal:       16318436 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
        "Buffers:            3300 kB\nCached:           203576 kB\nSwapTotal:       2097148 kB\n"
        "SwapFree:        2000000 kB\nHugePages_Total:       0\n");
    // Each kB figure is multiplied by 1024 to give bytes.
    EXPECT_EQ(modern.mem_total, 16318436ull * 1024);
    EXPECT_EQ(modern.mem_available, 8000000ull * 1024);
    EXPECT_EQ(modern.swap_total, 2097148ull * 1024);
    EXPECT_EQ(modern.swap_free, 2000000ull * 1024);

    // Without MemAvailable the estimate is MemFree + Buffers + Cached, here 1000 + 200 + 30 = 1230
    // kB. Missing swap lines read as 0.
    const auto old = parse_mem_info("MemTotal: 4000 kB\nMemFree: 1000 kB\nBuffers: 200 kB\nCached: 30 kB\n");
    EXPECT_EQ(old.mem_available, 1230ull * 1024);
    EXPECT_EQ(old.swap_total, 0u);
}

TEST(HostInfo, ThisHostHasARootAndMemory) {
    // Reads the real host, so it needs a mounted "/" of non-zero size. check_disk_space without
    // arguments reports "/" first.
    const auto file_systems = read_mounted_file_systems();
    EXPECT_TRUE(std::any_of(file_systems.begin(), file_systems.end(),
                            [](const MountedFs& fs) { return fs.mount_point == "/" && fs.total_bytes > 0; }));
    const auto disks = NodeHealthCheck::check_disk_space();
    ASSERT_FALSE(disks.disks.empty());
    EXPECT_EQ(disks.disks[0].path, "/");
    EXPECT_GT(read_mem_info().mem_total, 0u);
    EXPECT_GT(NodeHealthCheck::check_ram().total_gb + NodeHealthCheck::check_ram().available_gb, 0u);
}

}  // namespace
}  // namespace jix::host_info
