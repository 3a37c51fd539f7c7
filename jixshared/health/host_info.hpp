// What the host tells about its storage and memory: the mounted file systems worth checking, with their sizes, and
// the memory and swap figures of the kernel. Everything is read afresh on every call; nothing is cached. The readers
// never fail: what cannot be read is left out (a file system) or reads as 0 (a memory figure).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jix::host_info {

// One mounted file system as the file-system statistics call reports it.
struct MountedFs {
    // Where it is mounted; bytes that are not valid UTF-8 are replaced by U+FFFD.
    std::string mount_point;
    // Size of the file system in bytes.
    std::uint64_t total_bytes = 0;
    // Bytes an unprivileged user may still write (blocks reserved for root are not counted).
    std::uint64_t available_bytes = 0;
};

// The kernel's memory and swap figures, in bytes.
struct MemInfo {
    std::uint64_t mem_total = 0;
    std::uint64_t mem_available = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

// The mounted file systems of this process's mount namespace, in the order of the mount table (a later mount on the
// same point hides an earlier one). Pseudo and special file systems (proc, sysfs, cgroup, devtmpfs, autofs, squashfs,
// hugetlbfs and their kind), network file systems, mounts under /sys and /proc, and mounts under /run other than
// /run/media are left out, and so is any mount whose statistics cannot be read. Empty when the mount table cannot be
// read.
std::vector<MountedFs> read_mounted_file_systems();

// MemTotal, MemAvailable, SwapTotal and SwapFree of /proc/meminfo; all 0 when the file cannot be read.
MemInfo read_mem_info();

// The mount points of `mount_table` (the text of /proc/self/mounts) that read_mounted_file_systems keeps, in table
// order, with the table's octal escapes ("\040" for a blank) decoded. The bytes are returned as the kernel gave them,
// so they can be handed to the statistics call; they are not yet made valid UTF-8.
std::vector<std::string> parse_mount_table(std::string_view mount_table);

// The figures of `meminfo` (the text of /proc/meminfo, values in kB) in bytes. A missing figure reads as 0, except
// MemAvailable on kernels that do not report it (see the implementation for the estimate).
MemInfo parse_mem_info(std::string_view meminfo);

// `bytes` with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD; valid text comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace jix::host_info
