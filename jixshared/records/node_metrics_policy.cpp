/*
 * Loads a project's alerting policy. get_by_project_id reads the 24 columns of the project's row,
 * or falls back to the seed's defaults when there is none. from_row maps the columns by position
 * onto the four per-type threshold sets. The column index also selects the name from COLUMNS, so a
 * failed read logs the column it failed on.
 */
#include "jixshared/records/node_metrics_policy.hpp"

#include <array>
#include <string_view>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/seed_defaults.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

namespace {

// Names of the policy columns in the SELECT's order. from_row's offsets and the log lines of
// pct_at and seconds_at both index this array, so its order must match the query.
constexpr std::array<std::string_view, 24> COLUMNS = {
    "cpu_warning_pct",           "cpu_critical_pct",           "mem_warning_pct",
    "mem_critical_pct",          "disk_warning_pct",           "disk_critical_pct",
    "net_warning_pct",           "net_critical_pct",           "cpu_warning_duration_sec",
    "cpu_critical_duration_sec", "cpu_warning_recovery_sec",   "cpu_critical_recovery_sec",
    "mem_warning_duration_sec",  "mem_critical_duration_sec",  "mem_warning_recovery_sec",
    "mem_critical_recovery_sec", "disk_warning_duration_sec",  "disk_critical_duration_sec",
    "disk_warning_recovery_sec", "disk_critical_recovery_sec", "net_warning_duration_sec",
    "net_critical_duration_sec", "net_warning_recovery_sec",   "net_critical_recovery_sec",
};

double pct_at(const db::Row& row, std::size_t column) {
    // A getter that throws Error and one that returns nullopt for a NULL both end in the same
    // path: one log line naming the column, then the generic "DB Error".
    try {
        if (const auto value = row.get_f64(column)) return *value;
    } catch (const Error&) {
    }
    JIX_LOG("Failed to extract f64 field '{}'", COLUMNS[column]);
    throw Error("DB Error");
}

std::uint64_t seconds_at(const db::Row& row, std::size_t column) {
    try {
        if (const auto value = row.get_u64(column)) return *value;
    } catch (const Error&) {
    }
    JIX_LOG("Failed to extract u64 field '{}'", COLUMNS[column]);
    throw Error("DB Error");
}

}  // namespace

const MetricThresholds& NodeMetricsPolicy::for_type(std::uint8_t metric_type) const noexcept {
    switch (metric_type) {
        case 1:
            return mem;
        case 2:
            return disk;
        case 3:
            return net;
        default:
            return cpu;
    }
}

NodeMetricsPolicy NodeMetricsPolicy::from_row(const db::Row& row) {
    NodeMetricsPolicy policy;
    MetricThresholds* types[] = {&policy.cpu, &policy.mem, &policy.disk, &policy.net};
    // Thresholds sit in pairs from column 0: type t's warning is at 2t and its critical at 2t+1.
    // For example, memory (t=1) reads columns 2 and 3.
    for (std::size_t t = 0; t < 4; ++t) {
        types[t]->warning_pct = pct_at(row, 2 * t);
        types[t]->critical_pct = pct_at(row, 2 * t + 1);
    }
    // The times start at column 8, in groups of four per type: warning duration, critical
    // duration, warning recovery, critical recovery. For example, network (t=3) reads columns 20
    // to 23.
    for (std::size_t t = 0; t < 4; ++t) {
        types[t]->warning_duration_sec = seconds_at(row, 8 + 4 * t);
        types[t]->critical_duration_sec = seconds_at(row, 9 + 4 * t);
        types[t]->warning_recovery_sec = seconds_at(row, 10 + 4 * t);
        types[t]->critical_recovery_sec = seconds_at(row, 11 + 4 * t);
    }
    return policy;
}

NodeMetricsPolicy NodeMetricsPolicy::get_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    const auto row = tx.query_first(
        "SELECT cpu_warning_pct, cpu_critical_pct, mem_warning_pct, mem_critical_pct, disk_warning_pct, "
        "disk_critical_pct, net_warning_pct, net_critical_pct, cpu_warning_duration_sec, cpu_critical_duration_sec, "
        "cpu_warning_recovery_sec, cpu_critical_recovery_sec, mem_warning_duration_sec, mem_critical_duration_sec, "
        "mem_warning_recovery_sec, mem_critical_recovery_sec, disk_warning_duration_sec, disk_critical_duration_sec, "
        "disk_warning_recovery_sec, disk_critical_recovery_sec, net_warning_duration_sec, net_critical_duration_sec, "
        "net_warning_recovery_sec, net_critical_recovery_sec FROM project_metric_policy WHERE project_id = ?",
        project_id);
    // Projects made after the seed have no row of their own; they get the values the seed would have written.
    if (!row) return seed_defaults::default_metric_policy();
    return from_row(*row);
}

}  // namespace jix
