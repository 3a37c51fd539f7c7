// Checks of the host a management node runs on: the file systems holding the root, the database directory and the
// temporary directory, the swap space against what the host's memory calls for, the memory figures, and the state of
// the database (reachable, schema not newer than this program, Galera status). Each check reads the host afresh and
// never fails: every problem becomes an issue text; the overloads that take the host's figures do the same arithmetic
// on them.
//
// Units: a figure in GB is the byte count divided by 2^30, in MB by 2^20, both rounded down.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/health/host_info.hpp"

namespace jix {

// One checked path.
struct DiskInfo {
    // The checked path.
    std::string path;
    // Mount point of the file system holding it (bytes that are not valid UTF-8 read as U+FFFD).
    std::string mount_point;
    // Total size less available space, in GB.
    std::uint64_t used_gb = 0;
    std::uint64_t total_gb = 0;
    // Percentage of the file system used, integer part only.
    std::uint64_t used_pct = 0;
};

struct DiskCheck {
    // Problems found, in the order found.
    std::vector<std::string> issues;
    // One record per checked path that sits on a file system with a size, in the order of the checked paths.
    std::vector<DiskInfo> disks;
};

struct SwapCheck {
    // None, or the one issue that swap falls short of the recommendation.
    std::vector<std::string> issues;
    std::uint64_t swap_total_gb = 0;
    std::uint64_t swap_used_gb = 0;
    std::uint64_t swap_free_gb = 0;
};

struct RamInfo {
    std::uint64_t total_gb = 0;
    // MemTotal less MemAvailable.
    std::uint64_t used_gb = 0;
    std::uint64_t available_gb = 0;
};

// What the schema check found on a reachable database whose schema could be read.
struct DbVersionInfo {
    // The highest finished schema version (0 for a tracking table without finished rows).
    std::uint64_t version = 0;
    // Versions this program knows and the database lacks, ascending; empty when it is current or newer.
    std::vector<std::uint64_t> pending_upgrades;
};

// The state of the database as check_db sees it.
struct DBStatusInfo {
    // Problems found, in the order found; each a fixed prefix followed by the error's diagnostic text.
    std::vector<std::string> issues;
    // Present when the schema and the Galera status could both be read (a database newer than this program still has
    // one, with an issue).
    std::optional<DbVersionInfo> version;
    // The Galera status; present only together with `version` (when it cannot be read, neither is).
    std::optional<GaleraStatus> galera;
};

struct NodeHealthCheck {
    // The paths the disk check looks at, in the order checked.
    static const std::vector<std::string>& checked_paths();

    // Checks "/", "/var/lib/mysql" and "/tmp" on this host's mounted file systems.
    static DiskCheck check_disk_space();
    // The same on the given file systems, in mount-table order. Each path goes to the file system whose mount point is
    // its longest prefix in whole path components (the last of equally long ones). A path without one gives
    // "Filesystem for {path} not found"; a file system of size 0 gives "Filesystem {mount point} has invalid total
    // size" and no record; above 80.0% used, "Filesystem {mount point} at {pct:.1}% full", once per mount point.
    static DiskCheck check_disk_space(const std::vector<host_info::MountedFs>& file_systems);

    // Compares this host's swap with the recommendation for its memory.
    static SwapCheck check_swap();
    // The same on given figures: swap below recommended_swap_mb gives "swap {swap MB}MB is below recommended
    // {recommended}MB"; equal passes.
    static SwapCheck check_swap(const host_info::MemInfo& mem);

    // The swap size in MB recommended for a host with `mem_total_bytes` of memory: as much as the memory below 4 GiB,
    // from there 4096 plus half of the memory above 4096 MB, at most 16384.
    static std::uint64_t recommended_swap_mb(std::uint64_t mem_total_bytes);

    // This host's memory figures; there is no threshold.
    static RamInfo check_ram();
    static RamInfo check_ram(const host_info::MemInfo& mem);

    // The health probe's checks: check_disk_space's issues, then check_db's. Empty means healthy. Holds one
    // connection of `pool` while it runs; never throws. The database check ends by `deadline` whatever the
    // database does (on a fiber): what it has not got by then is an issue.
    static std::vector<std::string> health_check(
        db::Pool& pool, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // Takes one connection from `pool` (failure: the issue "Database connection failed: ..." and nothing else is
    // tried), runs check_db_version on it and, when that gave a result, reads the Galera status on the same
    // connection outside any transaction ("Failed to get Galera status: ..." when that fails, and the schema result is
    // dropped too). None of the values is
    // judged: a database behind this program, or a Galera node out of sync, is not an issue. Never throws. Waits
    // for the connection and every answer no later than `deadline` (on a fiber; see Connection::set_deadline).
    static DBStatusInfo check_db(
        db::Pool& pool, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // Reads the schema version inside a transaction of its own on `conn` (which must run no transaction) and commits
    // it; the transaction changes nothing. Appends to `issues`, each with its prefix: "Failed to start transaction: ",
    // "Failed to ensure schema upgrades table: " (also when the table is missing), "Failed to get database version: "
    // (these three end the check without a result, the transaction rolled back), "Version compatibility check
    // failed: " (the database is newer than this program; the check goes on) and "Failed to commit transaction: ".
    // Never throws.
    static std::optional<DbVersionInfo> check_db_version(db::Connection& conn, std::vector<std::string>& issues);
};

}  // namespace jix
