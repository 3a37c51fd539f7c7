// A project's default cluster reboot schedule, kept in three columns of the project's own row. New clusters of the
// project start from it. Only the two operations here read and write these columns.
#pragma once

#include <cstdint>

#include "jixshared/db/client.hpp"

namespace jix {

struct ProjectRebootSchedule {
    // Not range-checked here: whoever sets a schedule validates it first.
    std::uint64_t crs_default_minutes_after_midnight = 0;
    std::uint64_t crs_default_anchor = 0;
    std::uint64_t crs_default_days_after_anchor = 0;

    bool operator==(const ProjectRebootSchedule&) const = default;

    // The defaults of the project with this id (resolved and scoped by the caller). Throws "Project not found"
    // unless exactly one row matches, "Failed to load project reboot schedule" when the database fails (one
    // task-log line either way).
    static ProjectRebootSchedule get_by_project_id(db::Tx& tx, std::uint64_t project_id);
    // Replaces the defaults of the project with this id; an unknown id changes nothing. Throws "Failed to update
    // project reboot schedule" (one task-log line) when the database fails, also for a value the column cannot hold.
    static void set_by_project_id(db::Tx& tx, std::uint64_t project_id, const ProjectRebootSchedule& schedule);
};

}  // namespace jix
