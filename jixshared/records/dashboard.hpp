// A user's dashboard (table `dashboards`): one global dashboard per user (project_id NULL) and one per project the
// user works in. Its tiles are in dashboard_tile.hpp. A request addresses a dashboard only by its owner and scope,
// never by id, so no caller reaches another user's dashboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct DashboardTile;

// Which of a user's dashboards: the global one, or the one of a project (the caller's current project).
enum class DashboardScope { Global = 0, Project = 1 };

// "Global" or "Project", for log lines.
std::string_view to_string(DashboardScope scope);

struct Dashboard {
    std::uint64_t dashboard_id = 0;
    std::uint64_t user_id = 0;
    // The scope it was looked up with.
    DashboardScope scope = DashboardScope::Global;
    // Absent for the global dashboard.
    std::optional<std::uint64_t> project_id;
    std::int64_t updated_tstamp = 0;

    // Takes the owner's lock row (db::LockKind::user_dashboards) until the transaction ends, so that two first
    // requests of one user, through any node of the database cluster, cannot each find no dashboard and insert one
    // (the table has no unique key on owner and scope). Every writer of a user's dashboards and their tiles takes it
    // before its first read of them, which then sees them as they stay until the transaction ends. A database
    // failure is passed on as the client's DbError.
    static void lock_owner(db::Tx& tx, std::uint64_t user_id);
    // The user's dashboard of `scope` as it is now, and whether this call inserted it (empty, stamped now) because
    // the user had none. The caller holds the owner locked (lock_owner): requests of one user then pass here one at
    // a time, and each sees the dashboard an earlier one inserted. Project without a project id throws as
    // get_dashboard_for_user does; a database failure is passed on as the client's DbError, unlogged.
    static std::pair<Dashboard, bool> get_or_create(db::Tx& tx, std::uint64_t user_id, DashboardScope scope,
                                                    std::optional<std::uint64_t> project_id);

    // The user's dashboard of `scope` (the first row), as committed when the statement begins, or nullopt. For
    // Global `project_id` is ignored; Project without a project id logs and throws "Unable to get dashboard for
    // Project". A database failure is passed on as the client's DbError, unlogged.
    static std::optional<Dashboard> get_dashboard_for_user(db::Tx& tx, std::uint64_t user_id, DashboardScope scope,
                                                           std::optional<std::uint64_t> project_id);
    // Inserts a dashboard of the user (global when `project_id` is absent) stamped now and returns its id. A
    // database failure is passed on as the client's DbError, unlogged; no insert id throws "Failed to create
    // dashboard".
    static std::uint64_t store_dashboard(db::Tx& tx, std::uint64_t user_id, std::optional<std::uint64_t> project_id);
    // Stamps the dashboard with the current time. Throws "Failed to update dashboard" (one task-log line).
    static void update(db::Tx& tx, std::uint64_t dashboard_id);
    // Deletes the dashboard's tiles, then the dashboard. Throws "Failed to delete dashboard tiles" or "Failed to
    // delete dashboard" (one task-log line each).
    static void delete_dashboard(db::Tx& tx, std::uint64_t dashboard_id);
    // The user's dashboard of `scope` with its tiles in order (the read-back after a change, under the owner's
    // lock), or nullopt; the failures of the two lookups.
    static std::optional<std::pair<Dashboard, std::vector<DashboardTile>>> get_layout(
        db::Tx& tx, std::uint64_t user_id, DashboardScope scope, std::optional<std::uint64_t> project_id);
};

}  // namespace jix
