/*
 * Writes the first rows an installation needs: placement-tag bit names, a project's metric policy
 * and an entity's log retention, all inside the caller's transaction. The metric policy comes from
 * default_metric_policy and is flattened into bound parameters in the order of the INSERT's column
 * list. Every function except the tag insert logs a database failure to the task log and replaces
 * it with a fixed Error message.
 */
#include "jixshared/records/seed_defaults.hpp"

#include <vector>

#include "jixshared/health/placement_tags_bitmask.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix::seed_defaults {

void store_reserved_placement_tags(db::Tx& tx) {
    for (const auto& [bit_value, name] : placement_tags_bitmask::get_reserved_bits_with_names()) {
        // INSERT IGNORE skips a bit whose key already exists, so running the seed again keeps the
        // existing names instead of failing. There is no try block here, so a failure leaves as
        // the client's own error.
        tx.exec("INSERT IGNORE INTO placement_tags (bit_value, placement_tag_name) VALUES (?, ?)", bit_value, name);
    }
}

bool metric_policy_exists_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    try {
        // Only the presence of a row is tested, so several rows for one project still give true.
        return tx.query_first("SELECT 1 FROM project_metric_policy WHERE project_id = ? LIMIT 1", project_id)
            .has_value();
    } catch (const Error& e) {
        JIX_LOG("NodeMetricsPolicy::exists_by_project_id failed project_id={} err={}", project_id, e.what());
        throw Error("Failed to check if project metric policy exists");
    }
}

NodeMetricsPolicy default_metric_policy() {
    // One threshold set is shared by all four metrics, so changing it here changes the default of
    // every metric.
    constexpr MetricThresholds DEFAULTS{.warning_pct = 60,
                                        .critical_pct = 80,
                                        .warning_duration_sec = 60,
                                        .critical_duration_sec = 60,
                                        .warning_recovery_sec = 60,
                                        .critical_recovery_sec = 300};
    return {.cpu = DEFAULTS, .mem = DEFAULTS, .disk = DEFAULTS, .net = DEFAULTS};
}

void store_default_metric_policy(db::Tx& tx, std::uint64_t project_id) {
    const NodeMetricsPolicy policy = default_metric_policy();
    // Parameter order must match the column list. It is project_id first, then the warning and
    // critical percent pair for cpu, mem, disk and net, then the four durations per metric in the
    // same metric order. That gives 1 + 8 + 16 = 25 values for the 25 columns.
    std::vector<db::Param> params{project_id};
    // The columns hold whole percents.
    for (const auto* t : {&policy.cpu, &policy.mem, &policy.disk, &policy.net}) {
        params.emplace_back(static_cast<std::int64_t>(t->warning_pct));
        params.emplace_back(static_cast<std::int64_t>(t->critical_pct));
    }
    // A second pass over the same four metrics, because all percent columns come before any
    // duration column in the statement.
    for (const auto* t : {&policy.cpu, &policy.mem, &policy.disk, &policy.net}) {
        params.emplace_back(t->warning_duration_sec);
        params.emplace_back(t->critical_duration_sec);
        params.emplace_back(t->warning_recovery_sec);
        params.emplace_back(t->critical_recovery_sec);
    }
    try {
        // exec_params takes the vector because the parameter list is assembled at run time rather
        // than passed as separate arguments.
        tx.exec_params(
            "INSERT INTO project_metric_policy ( project_id, cpu_warning_pct, cpu_critical_pct, mem_warning_pct, "
            "mem_critical_pct, disk_warning_pct, disk_critical_pct, net_warning_pct, net_critical_pct, "
            "cpu_warning_duration_sec, cpu_critical_duration_sec, cpu_warning_recovery_sec, "
            "cpu_critical_recovery_sec, mem_warning_duration_sec, mem_critical_duration_sec, "
            "mem_warning_recovery_sec, mem_critical_recovery_sec, disk_warning_duration_sec, "
            "disk_critical_duration_sec, disk_warning_recovery_sec, disk_critical_recovery_sec, "
            "net_warning_duration_sec, net_critical_duration_sec, net_warning_recovery_sec, "
            "net_critical_recovery_sec ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?)",
            params);
    } catch (const db::DbError& e) {
        JIX_LOG("NodeMetricsPolicy::store_default_for_project_id failed project_id={} err={}", project_id, e.what());
        throw Error("Failed to store default metrics policy");
    }
}

void store_default_log_retention(db::Tx& tx, std::uint64_t entity_id) {
    try {
        // The day counts are written as std::int64_t literals so that they bind as signed integers
        // next to the unsigned entity_id.
        tx.exec(
            "INSERT INTO entity_log_handling (entity_id, phase1_days, phase2_days, delete_logs_after_days, "
            "delete_metrics_after_days) VALUES (?, ?, ?, ?, ?)",
            entity_id, std::int64_t{8}, std::int64_t{35}, std::int64_t{400}, std::int64_t{400});
    } catch (const db::DbError& e) {
        JIX_LOG("EntityMetricsLogsRetention::store_as_new failed entity_id={}: {}", entity_id, e.what());
        throw Error("Failed to initialize retention defaults");
    }
}

}  // namespace jix::seed_defaults
