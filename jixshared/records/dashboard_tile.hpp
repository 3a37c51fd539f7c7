// The tiles of a dashboard (table `dashboard_tiles`): an ordered list, each tile a widget at a grid position and
// possibly bound to one project. Tiles have no identity of their own: every change rewrites the whole list and
// numbers `sort_index` from 0 without gaps.
//
// Rules every tile obeys (validate_tile_fields): x, y >= 0, w, h >= 1, no project id 0, and on a project dashboard
// only tiles of that project or of none. On the global dashboard a tile's project must be one the user is a member
// of (validate_tile_membership). Every refusal of a tile is "Error while processing dashboard tiles".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

// The kind of a tile, stored and sent as its wire text ("projects-table", ...).
enum class WidgetType { ProjectsTable, ClustersStats, UnitsStats, ProfilesStats, WorkloadsStats, NodesStats, CpuStats };

// The wire text of `type`.
std::string_view widget_type_text(WidgetType type);
// The variant name of `type` ("ProjectsTable"), for log lines.
std::string_view widget_type_name(WidgetType type);
// The type whose wire text is exactly `text` (case-sensitive), or nullopt.
std::optional<WidgetType> widget_type_from_text(std::string_view text);

// A tile as the browser sends it.
struct DashboardTileInput {
    std::optional<std::uint64_t> tile_project_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    WidgetType widget_type = WidgetType::ProjectsTable;

    // Reads a tile: an object with "x", "y", "w", "h" (integers of 32 bits), "widget_type" (a wire text) and
    // optionally "tile_project_id" (an unsigned integer or null) and no other key, or an array of those six values
    // in the order tile_project_id, x, y, w, h, widget_type. Throws jix::Error saying what does not fit (for the log
    // only).
    static DashboardTileInput from_json(const nlohmann::json& value);

    // The tiles of "/data" of `body` (a save request: {"placements": [...]} or [[...]]), each checked against the
    // dashboard's project and, on the global dashboard, the user's membership; in request order. Throws "Invalid
    // request" when "/data" is absent (not logged) or does not fit (logged with `context`), and the check's error
    // for the first refused tile (labelled "placements[<i>]").
    static std::vector<DashboardTileInput> parse_from_body(db::Tx& tx, const nlohmann::json& body,
                                                           std::uint64_t user_id,
                                                           std::optional<std::uint64_t> dashboard_project_id,
                                                           std::string_view context);
};

struct DashboardTile {
    std::uint64_t dashboard_id = 0;
    std::uint64_t sort_index = 0;
    std::optional<std::uint64_t> tile_project_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    WidgetType widget_type = WidgetType::ProjectsTable;

    // The dashboard's tiles in sort_index order as committed when the statement begins, each checked as a tile of
    // that dashboard. Throws "Failed to get dashboard tiles" when the database fails, "Error while processing
    // dashboard tiles" for a stored tile that breaks the rules or has an unknown widget text (one task-log line
    // each).
    static std::vector<DashboardTile> list_by_dashboard_id(db::Tx& tx, std::uint64_t dashboard_id,
                                                           std::optional<std::uint64_t> dashboard_project_id);
    // Deletes every tile of the dashboard. Throws "Failed to delete dashboard tiles" (one task-log line).
    static void delete_by_dashboard_id(db::Tx& tx, std::uint64_t dashboard_id);
    // Makes `tiles` the dashboard's whole list, sort_index 0, 1, ... in the given order. Every tile is checked
    // first: a refused one throws before anything changes. Throws "Failed to create dashboard tiles" when an insert
    // fails (the caller's transaction then holds a partial change; the request rolls it back).
    static void create_tiles(db::Tx& tx, std::uint64_t dashboard_id, std::optional<std::uint64_t> dashboard_project_id,
                             const std::vector<DashboardTileInput>& tiles);
    // Removes the tiles of the project named by "/data" of `body` ({"tile_project_id": id or null} or [id]), or
    // every tile when it names none, keeping the others in their order. Writes nothing when no tile matches. Throws
    // "Invalid request" for a missing or malformed "/data" and the tile checks' errors for the project.
    static void delete_tiles(db::Tx& tx, const nlohmann::json& body, std::uint64_t user_id, std::uint64_t dashboard_id,
                             std::optional<std::uint64_t> dashboard_project_id, std::string_view context);

    // {"h", "tile_project_id" (the numeric id or null), "w", "widget_type", "x", "y"}.
    nlohmann::json to_json() const;
    // The UUIDs of the projects the dashboard's tiles show, by project_id, in one statement; a project that cannot
    // be read is absent, and a failing read gives none (one task-log line).
    static std::unordered_map<std::uint64_t, std::string> project_uuids_of_dashboard(db::Tx& tx,
                                                                                     std::uint64_t dashboard_id);
    // to_json with tile_project_id as the project's UUID from `project_uuids` (project_uuids_of_dashboard), or null
    // when the project is not there.
    nlohmann::json to_json_with_uuid(const std::unordered_map<std::uint64_t, std::string>& project_uuids) const;
};

namespace dashboard_tile {

// Throws "Error while processing dashboard tiles" after one line starting with `label` when the geometry or the
// project of a tile breaks the rules (see the top of this file).
void validate_tile_fields(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                          std::optional<std::uint64_t> tile_project_id,
                          std::optional<std::uint64_t> dashboard_project_id, std::string_view label);
// On the global dashboard (no dashboard project), a tile with a project needs the user's membership of it:
// "Error while processing dashboard tiles" otherwise, "Failed to load dashboard tiles" when the database fails.
// Every other tile passes without a statement.
void validate_tile_membership(db::Tx& tx, std::uint64_t user_id, std::optional<std::uint64_t> tile_project_id,
                              std::optional<std::uint64_t> dashboard_project_id, std::string_view context,
                              std::string_view label);

}  // namespace dashboard_tile

}  // namespace jix
