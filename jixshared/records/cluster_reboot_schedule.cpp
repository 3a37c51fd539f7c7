/*
 * Builds, stores and reads a cluster's reboot schedule and hands out pending reboots.
 * new_cluster_default gives the starting values; store upserts the row; get_by_cluster_uuid reads
 * it back joined with the cluster's time zone, passing the stored mode through
 * reboot_schedule_mode_try_from. trigger_reboot_for_cluster and needs_reboot share the columns
 * next_occurrence, skip_until and last_triggered. The first sets a reboot pending, and the second
 * consumes it once it is due.
 */
#include "jixshared/records/cluster_reboot_schedule.hpp"

#include <vector>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

RebootScheduleMode reboot_schedule_mode_try_from(std::uint64_t value) {
    // Only 0, 1 and 2 pass, so the cast below always lands on a declared enumerator. For example,
    // 2 gives Mode2 and 3 throws.
    if (value > 2) {
        JIX_LOG("RebootScheduleMode::from invalid schedule_mode value={}", value);
        throw Error("Invalid schedule mode");
    }
    return static_cast<RebootScheduleMode>(value);
}

ClusterRebootSchedule ClusterRebootSchedule::new_cluster_default(std::uint64_t cluster_id, std::string cluster_tz) {
    // 121 minutes after midnight is 2 × 60 + 1, which is 02:01 local time in cluster_tz.
    return ClusterRebootSchedule{
        .cluster_id = cluster_id,
        .minutes_after_midnight = 121,
        .anchor = 1,
        .days_after_anchor = 0,
        .schedule_mode = RebootScheduleMode::Mode0,
        .next_occurrence = std::nullopt,
        .last_triggered = std::nullopt,
        .cluster_tz = std::move(cluster_tz),
    };
}

void ClusterRebootSchedule::store(db::Tx& tx) const {
    // The enum is bound by its number, the same number to_json sends. It is bound twice because
    // the insert and the update halves each take their own placeholders.
    const auto mode = static_cast<std::uint64_t>(schedule_mode);
    try {
        // One statement inserts or overwrites, so re-storing identical values is no special case.
        tx.exec(
            "INSERT INTO cluster_reboot_schedules (cluster_id, minutes_after_midnight, anchor, days_after_anchor, "
            "next_occurrence, last_triggered, schedule_mode) VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
            "minutes_after_midnight=?, anchor=?, days_after_anchor=?, next_occurrence=?, last_triggered=?, "
            "schedule_mode=?",
            cluster_id, minutes_after_midnight, anchor, days_after_anchor, next_occurrence, last_triggered, mode,
            minutes_after_midnight, anchor, days_after_anchor, next_occurrence, last_triggered, mode);
    } catch (const db::DbError& e) {
        // Only the database message is logged; the cluster id is not.
        JIX_LOG("{}", e.what());
        throw Error("DB Error");
    }
}

ClusterRebootSchedule ClusterRebootSchedule::get_by_cluster_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                                 std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT r.minutes_after_midnight, r.anchor, r.days_after_anchor, r.schedule_mode, r.cluster_id, "
            "r.next_occurrence, r.last_triggered, c.cluster_tz FROM cluster_reboot_schedules r, clusters c WHERE "
            "r.cluster_id = c.cluster_id AND c.cluster_uuid=? AND c.project_id=?",
            cluster_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ClusterRebootSchedule::get_by_cluster_*, unable to execute statement: {}", e.what());
        throw Error("Failed to schedule next reboots");
    }
    // Zero rows covers an unknown UUID, a cluster of another project, and a cluster that has no
    // schedule row. All three throw the same error as a database failure.
    if (rows.size() != 1) {
        JIX_LOG("Could not ClusterRebootSchedule::get_by_cluster_*, not found");
        throw Error("Failed to schedule next reboots");
    }
    const auto& row = rows.front();
    // The column is a signed INT: a negative mode is as invalid as 3.
    const auto stored_mode = row.get_i64(3).value_or(0);
    // A negative stored mode is mapped to UINT64_MAX so the range check rejects it; for example,
    // -1 throws like 3. NULL timestamps stay nullopt, which means nothing is pending or nothing
    // was triggered.
    return ClusterRebootSchedule{
        .cluster_id = row.get_u64(4).value_or(0),
        .minutes_after_midnight = row.get_u64(0).value_or(0),
        .anchor = row.get_u64(1).value_or(0),
        .days_after_anchor = row.get_u64(2).value_or(0),
        .schedule_mode = reboot_schedule_mode_try_from(stored_mode < 0 ? UINT64_MAX : std::uint64_t(stored_mode)),
        .next_occurrence = row.get_i64(5),
        .last_triggered = row.get_i64(6),
        .cluster_tz = row.get_string(7).value_or(""),
    };
}

// The update's changed-row count is not checked, so an unknown cluster_id passes silently. `now`
// comes from the caller here, whereas needs_reboot reads the clock itself.
void ClusterRebootSchedule::trigger_reboot_for_cluster(db::Tx& tx, std::uint64_t cluster_id, std::int64_t now) {
    try {
        tx.exec("UPDATE cluster_reboot_schedules SET next_occurrence=?, skip_until=NULL WHERE cluster_id=?", now,
                cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ClusterRebootSchedule::trigger_reboot_for_cluster, unable to execute statement: {}",
                e.what());
        throw Error("Unable to trigger reboot for cluster");
    }
}

// The reboot is due when next_occurrence ≤ now and skip_until is absent or ≤ now. For example,
// with next 1000 and skip 1200, now 1100 gives false, and now 1200 passes both checks and goes to
// the update.
bool ClusterRebootSchedule::needs_reboot(db::Tx& tx, std::uint64_t cluster_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first("SELECT next_occurrence, skip_until FROM cluster_reboot_schedules r WHERE cluster_id=?",
                             cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ClusterRebootSchedule::needs_reboot , unable to execute statement: {}", e.what());
        throw Error("Failed to check reboot status");
    }
    if (!row) return false;
    const auto next_occurrence = row->get_i64(0);
    if (!next_occurrence) return false;
    // `now` is read once, so the check and the update below both judge the same instant.
    const std::int64_t now = now_unix();
    const auto skip_until = row->get_i64(1);
    if (*next_occurrence > now || (skip_until && *skip_until > now)) return false;
    // The read above takes no lock, so overlapping calls of one cluster may all find the reboot due. Only the
    // update that still finds it pending, due and not held back consumes it; a call that was overtaken waits for
    // the other's row lock, then finds next_occurrence cleared and changes nothing.
    std::uint64_t changed = 0;
    try {
        changed = tx.exec(
            "UPDATE cluster_reboot_schedules SET skip_until = NULL, last_triggered=?, next_occurrence=NULL WHERE "
            "cluster_id=? AND next_occurrence IS NOT NULL AND next_occurrence <= ? AND (skip_until IS NULL OR "
            "skip_until <= ?)",
            now, cluster_id, now, now);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ClusterRebootSchedule::needs_reboot, unable to execute statement 2: {}", e.what());
        throw Error("Failed to update reboot status");
    }
    // A count of 0 means another call consumed the reboot first, so only one caller ever gets
    // true.
    return changed > 0;
}

// cluster_id, next_occurrence, last_triggered and cluster_tz are left out: only the four settings
// the browser edits are sent.
nlohmann::json ClusterRebootSchedule::to_json() const {
    return {
        {"minutes_after_midnight", minutes_after_midnight},
        {"anchor", anchor},
        {"days_after_anchor", days_after_anchor},
        {"schedule_mode", static_cast<std::uint64_t>(schedule_mode)},
    };
}

}  // namespace jix
