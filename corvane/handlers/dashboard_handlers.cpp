/*
 * Serves the caller's dashboard requests. Each handler first turns `/scope` into a scope and
 * project id, and the writing handlers also turn tile project UUIDs into numeric ids before the
 * tile rows are parsed. Every path that may insert a dashboard first locks the caller's owner row
 * through Dashboard::lock_owner, so concurrent requests of one user find or make a single
 * dashboard per scope. Writes then replace or remove tiles and answer through saved_reply, which
 * reads the dashboard back in the same transaction; only the read answers with tile project UUIDs.
 */
#include "corvane/handlers/dashboard_handlers.hpp"

#include <string>
#include <vector>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/dashboard_tile.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Dashboard;
using jix::DashboardScope;
using jix::DashboardTile;
using jix::Error;
using nlohmann::json;

namespace {

// Every reply shares this shape; only the placements differ between the read and the writes.
json dashboard_reply(std::uint64_t user_id, std::uint64_t dashboard_id, json placements) {
    return {{"user_id", user_id}, {"dashboard_id", dashboard_id}, {"data", {{"placements", std::move(placements)}}}};
}

// The reply of the writing methods: the dashboard read back, tiles with numeric project ids.
json saved_reply(jix::db::Tx& tx, std::uint64_t user_id, DashboardScope scope, std::optional<std::uint64_t> project_id,
                 std::string_view context, std::string_view what, std::string_view error) {
    // A dashboard that is missing right after the write is logged and turned into the caller's
    // error text, and the throw rolls the write back.
    const auto layout = Dashboard::get_layout(tx, user_id, scope, project_id);
    if (!layout) {
        JIX_LOG("{}: dashboard missing after {} for user_id={}", context, what, user_id);
        throw Error(std::string(error));
    }
    json placements = json::array();
    for (const auto& tile : layout->second) placements.push_back(tile.to_json());
    return dashboard_reply(user_id, layout->first.dashboard_id, std::move(placements));
}

// Formats an optional id for log lines: 7 gives "Some(7)", and no id gives "None".
std::string optional_id(std::optional<std::uint64_t> id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

}  // namespace

namespace dashboard_handlers {

std::pair<DashboardScope, std::optional<std::uint64_t>> parse_scope(const jix::Auth& auth, const json& body,
                                                                    std::string_view context) {
    auto value = jix::json_util::get_string(body, "/scope", context);
    // Lower-casing only ASCII letters decides exactly as full Unicode lower-casing would: no other character
    // lower-cases to a letter of "global" or "project".
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Example: "Project" becomes "project" and yields the caller's current project id; "Global"
    // yields no project id; " global" with a leading space is refused, since nothing is trimmed.
    if (value == "global") return {DashboardScope::Global, std::nullopt};
    if (value == "project") return {DashboardScope::Project, auth.project_id};
    JIX_LOG("{}: invalid scope value '{}'", context, value);
    throw Error("Invalid scope");
}

Dashboard ensure_dashboard(jix::db::Tx& tx, std::uint64_t user_id, DashboardScope scope,
                           std::optional<std::uint64_t> project_id) {
    // The lock is taken before the lookup, so a second concurrent first request waits here and
    // then finds the row that the first one inserted instead of inserting another.
    Dashboard::lock_owner(tx, user_id);
    return Dashboard::get_or_create(tx, user_id, scope, project_id).first;
}

void normalize_tile_project_ids(json& body, std::uint64_t user_id, jix::db::Tx& tx) {
    json* placements = nullptr;
    // A body without an object "data" holding an array "placements" is left as it was.
    if (body.is_object() && body.contains("data") && body["data"].is_object() && body["data"].contains("placements"))
        placements = &body["data"]["placements"];
    if (placements == nullptr || !placements->is_array()) return;
    for (auto& tile : *placements) {
        // Non-object tiles, and tiles whose tile_project_id is absent or already a number, pass
        // through unchanged. Only texts are looked up, and a UUID outside the caller's memberships
        // throws.
        if (!tile.is_object()) continue;
        const auto it = tile.find("tile_project_id");
        if (it == tile.end() || !it->is_string()) continue;
        *it = jix::Project::get_project_by_uuid_and_user_id(tx, user_id, it->get<std::string>()).project_id;
    }
}

}  // namespace dashboard_handlers

json DashboardHandlers::get_dashboard(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto [scope, project_id] = dashboard_handlers::parse_scope(auth, body, "get_dashboard");
    // A dashboard that the read finds is used as it is, without a lock, so that reads of one user's dashboard never
    // wait for each other; only a user without one takes the owner's lock and creates it.
    auto dashboard = Dashboard::get_dashboard_for_user(tx, user.user_id, scope, project_id);
    if (!dashboard) dashboard = dashboard_handlers::ensure_dashboard(tx, user.user_id, scope, project_id);
    // project_uuids_of_dashboard runs only when there are tiles, so an empty dashboard costs no
    // extra query.
    const auto tiles = DashboardTile::list_by_dashboard_id(tx, dashboard->dashboard_id, dashboard->project_id);
    json placements = json::array();
    if (!tiles.empty()) {
        const auto project_uuids = DashboardTile::project_uuids_of_dashboard(tx, dashboard->dashboard_id);
        for (const auto& tile : tiles) placements.push_back(tile.to_json_with_uuid(project_uuids));
    }
    return dashboard_reply(user.user_id, dashboard->dashboard_id, std::move(placements));
}

json DashboardHandlers::create_dashboard(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "create_dashboard";
    const auto user = auth.user_or_err();
    const auto [scope, project_id] = dashboard_handlers::parse_scope(auth, body, CONTEXT);
    json normalized = body;
    // Works on a copy because body is const; the UUIDs must be numeric before parse_from_body
    // reads the tiles.
    dashboard_handlers::normalize_tile_project_ids(normalized, user.user_id, tx);
    // Tiles are parsed before the owner lock is taken, so a body that parse_from_body refuses
    // throws before any dashboard row is locked or written.
    const auto tiles = jix::DashboardTileInput::parse_from_body(tx, normalized, user.user_id, project_id, CONTEXT);

    Dashboard::lock_owner(tx, user.user_id);
    const auto [dashboard, created] = Dashboard::get_or_create(tx, user.user_id, scope, project_id);
    // An existing dashboard refuses the create even when it has no tiles; the throw rolls back the
    // transaction and leaves that dashboard untouched.
    if (!created) {
        JIX_LOG("create_dashboard: dashboard already exists for user_id={} scope={} project_id={}", user.user_id,
                jix::to_string(scope), optional_id(project_id));
        throw Error("Dashboard already exists");
    }
    DashboardTile::create_tiles(tx, dashboard.dashboard_id, project_id, tiles);
    return saved_reply(tx, user.user_id, scope, project_id, CONTEXT, "create", "Error while creating dashboard");
}

json DashboardHandlers::create_dashboard_tiles(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "create_dashboard_tiles";
    const auto user = auth.user_or_err();
    const auto [scope, project_id] = dashboard_handlers::parse_scope(auth, body, CONTEXT);
    json normalized = body;
    dashboard_handlers::normalize_tile_project_ids(normalized, user.user_id, tx);
    const auto tiles = jix::DashboardTileInput::parse_from_body(tx, normalized, user.user_id, project_id, CONTEXT);

    // Unlike create_dashboard, a missing dashboard is made here and an existing one is reused;
    // create_tiles then replaces its whole tile set.
    const auto dashboard = dashboard_handlers::ensure_dashboard(tx, user.user_id, scope, project_id);
    Dashboard::update(tx, dashboard.dashboard_id);
    DashboardTile::create_tiles(tx, dashboard.dashboard_id, dashboard.project_id, tiles);
    return saved_reply(tx, user.user_id, scope, project_id, CONTEXT, "save", "Error while saving dashboard tiles");
}

json DashboardHandlers::delete_dashboard_tiles(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "delete_dashboard_tiles";
    const auto user = auth.user_or_err();
    const auto [scope, project_id] = dashboard_handlers::parse_scope(auth, body, CONTEXT);
    const auto dashboard = dashboard_handlers::ensure_dashboard(tx, user.user_id, scope, project_id);
    Dashboard::update(tx, dashboard.dashboard_id);
    // body is passed on without normalizing, because delete_tiles reads `/data/tile_project_id` as
    // a numeric id, not a UUID.
    DashboardTile::delete_tiles(tx, body, user.user_id, dashboard.dashboard_id, dashboard.project_id, CONTEXT);
    return saved_reply(tx, user.user_id, scope, project_id, CONTEXT, "delete", "Error while deleting dashboard tiles");
}

json DashboardHandlers::delete_dashboard(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto [scope, project_id] = dashboard_handlers::parse_scope(auth, body, "delete_dashboard");
    // The lock is taken before the lookup so the delete does not race a request that is creating
    // the same dashboard.
    Dashboard::lock_owner(tx, user.user_id);
    const auto dashboard = Dashboard::get_dashboard_for_user(tx, user.user_id, scope, project_id);
    // When there is nothing to delete the reply is the same {}, and no dashboard is created,
    // unlike in get_dashboard.
    if (!dashboard) return json::object();
    if (scope == DashboardScope::Project) {
        JIX_LOG("delete_dashboard: deleting project dashboard for user_id={} project_id={}", user.user_id,
                optional_id(project_id));
        Dashboard::delete_dashboard(tx, dashboard->dashboard_id);
    } else {
        // The global dashboard stays; only its tiles go.
        JIX_LOG("delete_dashboard: clearing global dashboard for user_id={}", user.user_id);
        Dashboard::update(tx, dashboard->dashboard_id);
        // Writing an empty tile set leaves the global dashboard row with no tiles.
        DashboardTile::create_tiles(tx, dashboard->dashboard_id, std::nullopt, {});
    }
    return json::object();
}

}  // namespace corvane
