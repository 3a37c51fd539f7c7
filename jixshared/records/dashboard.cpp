/*
 * Reads and writes the rows of a user's dashboards and hands them out with their tiles. A
 * dashboard is found by owner and scope: Project scope matches the user and the project id, and
 * Global matches a NULL project id. get_or_create and get_layout both start from
 * get_dashboard_for_user. get_or_create falls back to store_dashboard when nothing is found.
 * delete_dashboard clears the tiles through DashboardTile before it removes the row.
 */
#include "jixshared/records/dashboard.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/dashboard_tile.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::string_view to_string(DashboardScope scope) {
    // Every value other than Global gives "Project".
    return scope == DashboardScope::Global ? "Global" : "Project";
}

void Dashboard::lock_owner(db::Tx& tx, std::uint64_t user_id) {
    db::lock_row(tx, db::LockKind::user_dashboards, user_id);
}

std::optional<Dashboard> Dashboard::get_dashboard_for_user(db::Tx& tx, std::uint64_t user_id, DashboardScope scope,
                                                           std::optional<std::uint64_t> project_id) {
    std::optional<db::Row> row;
    if (scope == DashboardScope::Project) {
        // The Project query needs an id to bind, so a missing one is refused before any statement
        // runs.
        if (!project_id) {
            JIX_LOG("get_by_user_id_and_scope: missing project_id for Project scope");
            throw Error("Unable to get dashboard for Project");
        }
        row = tx.query_first(
            "SELECT dashboard_id, updated_tstamp FROM dashboards WHERE user_id=? AND project_id=?",
            user_id, *project_id);
    } else {
        // A Global record never carries a project id, even when the caller passed one.
        project_id.reset();
        row = tx.query_first(
            "SELECT dashboard_id, updated_tstamp FROM dashboards WHERE user_id=? AND project_id IS NULL",
            user_id);
    }
    // A NULL column falls back to 0, so dashboard_id 0 or updated_tstamp 0 can be returned for
    // such a row.
    if (!row) return std::nullopt;
    return Dashboard{
        .dashboard_id = row->get_u64(0).value_or(0),
        .user_id = user_id,
        .scope = scope,
        .project_id = project_id,
        .updated_tstamp = row->get_i64(1).value_or(0),
    };
}

std::pair<Dashboard, bool> Dashboard::get_or_create(db::Tx& tx, std::uint64_t user_id, DashboardScope scope,
                                                    std::optional<std::uint64_t> project_id) {
    // Under the owner's lock row, which every writer of the user's dashboards takes first: what this read finds
    // (as committed) stays so until the transaction ends, and none can be inserted meanwhile.
    if (auto found = get_dashboard_for_user(tx, user_id, scope, project_id)) return {*found, false};
    // project_id is a by-value copy, so the reset inside get_dashboard_for_user does not reach it.
    // Without this line a Global dashboard would be inserted with the caller's project id and
    // never be found by the IS NULL lookup.
    if (scope == DashboardScope::Global) project_id.reset();
    const std::uint64_t mine = store_dashboard(tx, user_id, project_id);
    // The stamp comes from a separate now_unix() call and is not read back from the row.
    return {Dashboard{mine, user_id, scope, project_id, now_unix()}, true};
}

std::uint64_t Dashboard::store_dashboard(db::Tx& tx, std::uint64_t user_id, std::optional<std::uint64_t> project_id) {
    // The global dashboard gets a literal NULL project_id, which is what the Global lookup's IS
    // NULL matches.
    if (project_id) {
        tx.exec("INSERT INTO dashboards (user_id, project_id, updated_tstamp) VALUES (?, ?, ?)", user_id, *project_id,
                now_unix());
    } else {
        tx.exec("INSERT INTO dashboards (user_id, project_id, updated_tstamp) VALUES (?, NULL, ?)", user_id,
                now_unix());
    }
    const std::uint64_t id = tx.last_insert_id();
    // An insert id of 0 is taken to mean that no row was created.
    if (id == 0) throw Error("Failed to create dashboard");
    return id;
}

void Dashboard::update(db::Tx& tx, std::uint64_t dashboard_id) {
    try {
        // An id that has no row updates nothing and does not throw.
        tx.exec("UPDATE dashboards SET updated_tstamp=? WHERE dashboard_id=?", now_unix(), dashboard_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Dashboard::update failed (dashboard_id={}): {}", dashboard_id, e.what());
        throw Error("Failed to update dashboard");
    }
}

void Dashboard::delete_dashboard(db::Tx& tx, std::uint64_t dashboard_id) {
    // Tiles go first so no tile row outlives its dashboard. A failing tile delete throws before
    // the dashboard row is touched.
    DashboardTile::delete_by_dashboard_id(tx, dashboard_id);
    try {
        tx.exec("DELETE FROM dashboards WHERE dashboard_id=?", dashboard_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Dashboard::delete failed (dashboard_id={}): {}", dashboard_id, e.what());
        throw Error("Failed to delete dashboard");
    }
}

std::optional<std::pair<Dashboard, std::vector<DashboardTile>>> Dashboard::get_layout(
    db::Tx& tx, std::uint64_t user_id, DashboardScope scope, std::optional<std::uint64_t> project_id) {
    auto dashboard = get_dashboard_for_user(tx, user_id, scope, project_id);
    if (!dashboard) return std::nullopt;
    // The tiles are checked against the dashboard's own project id, which is nullopt for Global.
    auto tiles = DashboardTile::list_by_dashboard_id(tx, dashboard->dashboard_id, dashboard->project_id);
    return std::pair{std::move(*dashboard), std::move(tiles)};
}

}  // namespace jix
