/*
 * Reads and writes a project's three default reboot-schedule columns in its `projects` row, inside
 * the caller's transaction. The read needs exactly one matching row and turns a NULL column into
 * zero. The write is a single UPDATE whose affected-row count is never checked. Each function logs
 * a caught failure with the project id and rethrows it as a jix::Error with a fixed message.
 */
#include "jixshared/records/project_reboot_schedule.hpp"

#include <optional>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

ProjectRebootSchedule ProjectRebootSchedule::get_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    // Set only when exactly one row comes back. Zero rows and several rows both leave it empty,
    // and both end in "Project not found" below.
    std::optional<ProjectRebootSchedule> found;
    try {
        const auto rows = tx.query(
            "SELECT crs_default_minutes_after_midnight, crs_default_anchor, crs_default_days_after_anchor FROM "
            "projects WHERE project_id=?",
            project_id);
        if (rows.size() == 1) {
            const auto& row = rows.front();
            // value_or makes a NULL column read as 0, so a NULL cannot be told apart from a stored
            // zero here.
            found = ProjectRebootSchedule{
                .crs_default_minutes_after_midnight = row.get_u64(0).value_or(0),
                .crs_default_anchor = row.get_u64(1).value_or(0),
                .crs_default_days_after_anchor = row.get_u64(2).value_or(0),
            };
        }
    } catch (const Error& e) {
        JIX_LOG("ProjectRebootSchedule::get_by_project_id failed project_id={}: {}", project_id, e.what());
        throw Error("Failed to load project reboot schedule");
    }
    // Checked after the try block so that this Error is not caught by the handler above and
    // relabelled as a load failure.
    if (!found) {
        JIX_LOG("ProjectRebootSchedule::get_by_project_id no row found project_id={}", project_id);
        throw Error("Project not found");
    }
    return *found;
}

void ProjectRebootSchedule::set_by_project_id(db::Tx& tx, std::uint64_t project_id,
                                              const ProjectRebootSchedule& schedule) {
    try {
        // The affected-row count is not inspected, so an id with no row completes without error.
        tx.exec(
            "UPDATE projects SET crs_default_minutes_after_midnight=?, crs_default_anchor=?, "
            "crs_default_days_after_anchor=? WHERE project_id=?",
            schedule.crs_default_minutes_after_midnight, schedule.crs_default_anchor,
            schedule.crs_default_days_after_anchor, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("ProjectRebootSchedule::set_by_project_id failed project_id={}: {}", project_id, e.what());
        throw Error("Failed to update project reboot schedule");
    }
}

}  // namespace jix
