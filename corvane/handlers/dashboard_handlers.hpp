// The browser methods on the caller's dashboards: read, create, save the whole layout, remove one project's tiles,
// and delete (project dashboard) or clear (global dashboard).
//
// A request names one of the caller's own dashboards by `/scope`: "global" (any letter case) or "project", the
// caller's current project; no request reaches another user's dashboard or another project's. Each handler runs on
// the request's transaction, which the pipeline commits when the handler returns and rolls back when it throws, so
// a refused change leaves the dashboard as it was.
//
// Replies (all but delete_dashboard): {"dashboard_id", "data": {"placements": [tiles]}, "user_id"}; the read gives
// each tile's project as its UUID, the writes as its numeric id.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/records/dashboard.hpp"

namespace corvane {

struct DashboardHandlers {
    // w_get_dashboard: the dashboard of the scope, created empty when the caller has none.
    static nlohmann::json get_dashboard(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_create_dashboard: creates the dashboard of the scope with the tiles of `/data`. Throws "Dashboard already
    // exists" when the caller has one (also an empty one).
    static nlohmann::json create_dashboard(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_create_dashboard_tiles: replaces the tiles of the scope's dashboard (created when missing) by `/data`.
    static nlohmann::json create_dashboard_tiles(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_delete_dashboard_tiles: removes the tiles of `/data/tile_project_id` (a numeric id), or all tiles when it
    // is absent or null.
    static nlohmann::json delete_dashboard_tiles(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_delete_dashboard: deletes the project dashboard with its tiles, or clears the global one. Returns {}, also
    // when there is no dashboard (none is created).
    static nlohmann::json delete_dashboard(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

namespace dashboard_handlers {

// The scope of `/scope` ("Invalid Input" when absent or not a text, "Invalid scope" for any text but "global" or
// "project" after lower-casing) with the caller's current project for Project.
std::pair<jix::DashboardScope, std::optional<std::uint64_t>> parse_scope(const jix::Auth& auth,
                                                                         const nlohmann::json& body,
                                                                         std::string_view context);
// The caller's dashboard of the scope, inserted empty when there is none. Holds the caller's user row locked for
// the rest of the transaction, so concurrent first requests make one row.
jix::Dashboard ensure_dashboard(jix::db::Tx& tx, std::uint64_t user_id, jix::DashboardScope scope,
                                std::optional<std::uint64_t> project_id);
// Replaces every project UUID text in "/data/placements/<i>/tile_project_id" of `body` by the project's numeric id,
// looked up among the caller's memberships. Throws "Project not found or access denied" for any other UUID.
void normalize_tile_project_ids(nlohmann::json& body, std::uint64_t user_id, jix::db::Tx& tx);

}  // namespace dashboard_handlers

}  // namespace corvane
