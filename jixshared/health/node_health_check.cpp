#include "jixshared/health/node_health_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/util/fiber.hpp"

namespace jix {
namespace {

constexpr std::uint64_t to_gb(std::uint64_t bytes) {
    return bytes >> 30;
}
constexpr std::uint64_t to_mb(std::uint64_t bytes) {
    return bytes >> 20;
}

// The kernel's figures come from separate reads and may disagree for a moment; a "used" figure never goes below 0.
constexpr std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

constexpr double FULL_ABOVE_PCT = 80.0;

// True when `mount_point` is a prefix of the absolute `path` in whole path components.
bool holds(std::string_view mount_point, std::string_view path) {
    if (mount_point == "/") return path.starts_with('/');
    if (!path.starts_with(mount_point)) return false;
    return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

// The file system holding `path`: the longest matching mount point, the last of equally long ones (a later mount on
// the same point hides the earlier one).
const host_info::MountedFs* find_holder(const std::vector<host_info::MountedFs>& file_systems, std::string_view path) {
    const host_info::MountedFs* best = nullptr;
    for (const auto& fs : file_systems) {
        if (holds(fs.mount_point, path) && (!best || fs.mount_point.size() >= best->mount_point.size())) best = &fs;
    }
    return best;
}

// The error as an issue shows it: the database client's message carries the server's error number and SQLSTATE;
// the library's errors add their chain of causes.
std::string diagnostic(const std::exception& e) {
    std::string text = e.what();
    if (const auto* error = dynamic_cast<const Error*>(&e)) {
        for (const auto& cause : error->causes()) text += ": " + cause;
    }
    return text;
}

}  // namespace

const std::vector<std::string>& NodeHealthCheck::checked_paths() {
    static const std::vector<std::string> paths = {"/", "/var/lib/mysql", "/tmp"};
    return paths;
}

DiskCheck NodeHealthCheck::check_disk_space() {
    // A file system that does not answer (an NFS server gone) blocks statvfs: on a fiber, a helper thread waits.
    std::vector<host_info::MountedFs> file_systems;
    run_blocking([&] { file_systems = host_info::read_mounted_file_systems(); });
    return check_disk_space(file_systems);
}

DiskCheck NodeHealthCheck::check_disk_space(const std::vector<host_info::MountedFs>& file_systems) {
    DiskCheck result;
    std::set<std::string> reported;
    for (const auto& path : checked_paths()) {
        const auto* fs = find_holder(file_systems, path);
        if (!fs) {
            result.issues.push_back(fmt::format("Filesystem for {} not found", path));
            continue;
        }
        if (fs->total_bytes == 0) {
            result.issues.push_back(fmt::format("Filesystem {} has invalid total size", fs->mount_point));
            continue;
        }
        const std::uint64_t used = minus(fs->total_bytes, fs->available_bytes);
        const double pct = static_cast<double>(used) / static_cast<double>(fs->total_bytes) * 100.0;
        result.disks.push_back(DiskInfo{
            .path = path,
            .mount_point = fs->mount_point,
            .used_gb = to_gb(used),
            .total_gb = to_gb(fs->total_bytes),
            .used_pct = static_cast<std::uint64_t>(pct),
        });
        // Two checked paths on one file system are one problem, reported with the first of them.
        if (pct > FULL_ABOVE_PCT && reported.insert(fs->mount_point).second) {
            result.issues.push_back(fmt::format("Filesystem {} at {:.1f}% full", fs->mount_point, pct));
        }
    }
    return result;
}

std::uint64_t NodeHealthCheck::recommended_swap_mb(std::uint64_t mem_total_bytes) {
    const std::uint64_t ram_mb = to_mb(mem_total_bytes);
    if (mem_total_bytes < (std::uint64_t{4} << 30)) return ram_mb;
    return 4096 + std::min<std::uint64_t>((ram_mb - 4096) / 2, 12288);
}

SwapCheck NodeHealthCheck::check_swap() {
    return check_swap(host_info::read_mem_info());
}

SwapCheck NodeHealthCheck::check_swap(const host_info::MemInfo& mem) {
    SwapCheck result;
    const std::uint64_t swap_mb = to_mb(mem.swap_total);
    const std::uint64_t recommended = recommended_swap_mb(mem.mem_total);
    if (swap_mb < recommended) {
        result.issues.push_back(fmt::format("swap {}MB is below recommended {}MB", swap_mb, recommended));
    }
    result.swap_total_gb = to_gb(mem.swap_total);
    result.swap_used_gb = to_gb(minus(mem.swap_total, mem.swap_free));
    result.swap_free_gb = to_gb(mem.swap_free);
    return result;
}

RamInfo NodeHealthCheck::check_ram() {
    return check_ram(host_info::read_mem_info());
}

RamInfo NodeHealthCheck::check_ram(const host_info::MemInfo& mem) {
    return RamInfo{
        .total_gb = to_gb(mem.mem_total),
        .used_gb = to_gb(minus(mem.mem_total, mem.mem_available)),
        .available_gb = to_gb(mem.mem_available),
    };
}

std::vector<std::string> NodeHealthCheck::health_check(db::Pool& pool, std::chrono::steady_clock::time_point deadline) {
    // The per-disk figures are for reports; the probe needs only the problems.
    std::vector<std::string> issues = check_disk_space().issues;
    auto db_issues = check_db(pool, deadline).issues;
    issues.insert(issues.end(), std::make_move_iterator(db_issues.begin()), std::make_move_iterator(db_issues.end()));
    return issues;
}

DBStatusInfo NodeHealthCheck::check_db(db::Pool& pool, std::chrono::steady_clock::time_point deadline) {
    DBStatusInfo status;
    std::optional<db::Lease> lease;
    try {
        lease.emplace(pool.acquire(deadline));
    } catch (const std::exception& e) {
        status.issues.push_back("Database connection failed: " + diagnostic(e));
        return status;
    }
    // The pool lifts the deadline when the connection goes back.
    if (deadline != std::chrono::steady_clock::time_point::max()) (*lease)->set_deadline(deadline);
    status.version = check_db_version(**lease, status.issues);
    // Without a readable schema the database is not one of ours (or not usable): its replication state says
    // nothing more.
    if (status.version) {
        try {
            status.galera = GaleraStatus::read(**lease);
        } catch (const std::exception& e) {
            status.issues.push_back("Failed to get Galera status: " + diagnostic(e));
            // The report shows the schema and the replication state together or not at all.
            status.version.reset();
        }
    }
    return status;
}

std::optional<DbVersionInfo> NodeHealthCheck::check_db_version(db::Connection& conn, std::vector<std::string>& issues) {
    std::optional<db::Tx> tx;
    try {
        tx.emplace(conn);
    } catch (const std::exception& e) {
        issues.push_back("Failed to start transaction: " + diagnostic(e));
        return std::nullopt;
    }
    // On the early returns below the Tx rolls back as it goes out of scope.
    try {
        SchemaUpgrade::ensure_schema_upgrades_table_exists(*tx);
    } catch (const std::exception& e) {
        issues.push_back("Failed to ensure schema upgrades table: " + diagnostic(e));
        return std::nullopt;
    }
    DbVersionInfo info;
    try {
        info.version = SchemaUpgrade::get_database_version(*tx);
    } catch (const std::exception& e) {
        issues.push_back("Failed to get database version: " + diagnostic(e));
        return std::nullopt;
    }
    const std::uint64_t latest = SchemaUpgrade::get_latest_upgrade_version();
    try {
        SchemaUpgrade::validate_version_compatibility(info.version, latest);
    } catch (const std::exception& e) {
        issues.push_back("Version compatibility check failed: " + diagnostic(e));
    }
    for (std::uint64_t v = info.version + 1; v <= latest; ++v) info.pending_upgrades.push_back(v);
    try {
        tx->commit();
    } catch (const std::exception& e) {
        issues.push_back("Failed to commit transaction: " + diagnostic(e));
    }
    return info;
}

}  // namespace jix
