/*
 * Parses, checks, stores and serializes the tiles of a dashboard. Browser JSON enters through
 * parse_from_body or delete_tiles, which read it with from_json and single_field and turn every
 * reader error (misfit) into "Invalid request". Each tile then passes validate_tile_fields and, on
 * the global dashboard, validate_tile_membership. create_tiles replaces the whole stored list.
 * delete_tiles reads that list, filters it and writes it back through create_tiles.
 * list_by_dashboard_id rechecks stored rows with the same rules, and to_json_with_uuid swaps
 * numeric project ids for UUIDs fetched once by project_uuids_of_dashboard.
 */
#include "jixshared/records/dashboard_tile.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

using nlohmann::json;

namespace {

// One shared message for every refused tile; the details go only to the task log.
constexpr std::string_view TILE_ERROR = "Error while processing dashboard tiles";

struct WidgetNames {
    WidgetType type;
    std::string_view name;
    std::string_view text;
};
// The entries must stay in the enum's declaration order, because names_of indexes by the enum's
// numeric value: ProjectsTable (0) reads entry 0 and CpuStats (6) reads entry 6. A new widget type
// needs an entry at its own position and a larger array size.
constexpr std::array<WidgetNames, 7> WIDGETS = {{
    {WidgetType::ProjectsTable, "ProjectsTable", "projects-table"},
    {WidgetType::ClustersStats, "ClustersStats", "clusters-stats"},
    {WidgetType::UnitsStats, "UnitsStats", "units-stats"},
    {WidgetType::ProfilesStats, "ProfilesStats", "profiles-stats"},
    {WidgetType::WorkloadsStats, "WorkloadsStats", "workloads-stats"},
    {WidgetType::NodesStats, "NodesStats", "nodes-stats"},
    {WidgetType::CpuStats, "CpuStats", "cpu-stats"},
}};

// There is no bounds check; the result is only correct while WIDGETS follows the enum order.
const WidgetNames& names_of(WidgetType type) {
    return WIDGETS[static_cast<std::size_t>(type)];
}

// The reader's error for a value that does not fit what it expected; it reaches the task log only.
[[noreturn]] void misfit(std::string_view expected, std::string_view detail) {
    throw Error(fmt::format("{}, expected {}", detail, expected));
}

std::int32_t read_i32(const json& value, std::string_view field) {
    // nlohmann reports an unsigned number as an integer too, so the unsigned test must come first.
    // For example, 3000000000 is unsigned and above 2147483647, so it is refused. -5 arrives
    // signed and passes. Floats, strings and booleans reach misfit.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(v);
    }
    misfit("i32", fmt::format("invalid value for field `{}`: {}", field, json_util::render(value)));
}

std::optional<std::uint64_t> read_project_id(const json& value) {
    // JSON null means the tile has no project.
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A non-negative signed value is accepted and -1 is refused. An id of 0 gets through here and
    // is refused later by validate_tile_fields.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    misfit("u64 or null", fmt::format("invalid value for field `tile_project_id`: {}", json_util::render(value)));
}

WidgetType read_widget_type(const json& value) {
    if (value.is_string()) {
        // The match is exact: "CPU-stats" or "cpu_stats" is an unknown variant.
        if (const auto type = widget_type_from_text(value.get_ref<const std::string&>())) return *type;
        misfit(
            "one of `projects-table`, `clusters-stats`, `units-stats`, `profiles-stats`, `workloads-stats`, "
            "`nodes-stats`, `cpu-stats`",
            fmt::format("unknown variant `{}`", value.get_ref<const std::string&>()));
    }
    misfit("variant identifier", fmt::format("invalid type: {}", json_util::render(value)));
}

// The one element of a one-field record given as an array, or the named member of one given as an object that
// has no other member. Absent (nullptr) when the object lacks it.
const json* single_field(const json& value, std::string_view field, std::string_view record) {
    if (value.is_array()) {
        // The array form holds exactly one element: [5] yields 5, while [] or [5, 6] is refused.
        if (value.size() != 1) misfit(record, fmt::format("invalid length {}", value.size()));
        return &value[0];
    }
    if (!value.is_object()) misfit(record, fmt::format("invalid type: {}", json_util::render(value)));
    // Any other key is refused, so {} yields nullptr and {"x": 1} throws.
    for (const auto& [key, member] : value.items())
        if (key != field) misfit(record, fmt::format("unknown field `{}`", key));
    const auto it = value.find(std::string(field));
    return it == value.end() ? nullptr : &*it;
}

std::vector<DashboardTileInput> read_save_data(const json& data) {
    const json* placements = single_field(data, "placements", "struct SaveDashboardData");
    // Only the object form can lack the field; in the array form the single element is the
    // placements.
    if (placements == nullptr) misfit("struct SaveDashboardData", "missing field `placements`");
    // In the array form, data [[t1, t2]] gives the placements [t1, t2].
    if (!placements->is_array()) misfit("a sequence", fmt::format("invalid type: {}", json_util::render(*placements)));
    std::vector<DashboardTileInput> tiles;
    tiles.reserve(placements->size());
    // The first tile that does not fit throws, so a partly read list is never returned.
    for (const auto& tile : *placements) tiles.push_back(DashboardTileInput::from_json(tile));
    return tiles;
}

std::string placement_label(std::size_t index) {
    return fmt::format("placements[{}]", index);
}

}  // namespace

std::string_view widget_type_text(WidgetType type) {
    return names_of(type).text;
}

std::string_view widget_type_name(WidgetType type) {
    return names_of(type).name;
}

std::optional<WidgetType> widget_type_from_text(std::string_view text) {
    // A linear scan over the seven entries; the first equal wire text wins.
    for (const auto& widget : WIDGETS)
        if (widget.text == text) return widget.type;
    return std::nullopt;
}

DashboardTileInput DashboardTileInput::from_json(const json& value) {
    constexpr std::string_view RECORD = "struct DashboardTileInput";
    if (value.is_array()) {
        // The array form is positional. For example, [null, 0, 0, 2, 1, "cpu-stats"] gives no
        // project, x 0, y 0, w 2, h 1 and CpuStats.
        if (value.size() != 6) misfit(RECORD, fmt::format("invalid length {}", value.size()));
        return DashboardTileInput{
            .tile_project_id = read_project_id(value[0]),
            .x = read_i32(value[1], "x"),
            .y = read_i32(value[2], "y"),
            .w = read_i32(value[3], "w"),
            .h = read_i32(value[4], "h"),
            .widget_type = read_widget_type(value[5]),
        };
    }
    if (!value.is_object()) misfit(RECORD, fmt::format("invalid type: {}", json_util::render(value)));
    static constexpr std::array<std::string_view, 6> FIELDS = {"tile_project_id", "x", "y", "w", "h", "widget_type"};
    // Unknown keys are reported before missing ones.
    for (const auto& [key, member] : value.items())
        if (std::find(FIELDS.begin(), FIELDS.end(), key) == FIELDS.end())
            misfit(RECORD, fmt::format("unknown field `{}`", key));
    const auto required = [&](std::string_view field) -> const json& {
        const auto it = value.find(std::string(field));
        if (it == value.end()) misfit(RECORD, fmt::format("missing field `{}`", field));
        return *it;
    };
    // tile_project_id is optional: an absent key and null both give no project.
    const auto project = value.find("tile_project_id");
    // A braced initializer evaluates in order, so the first field that does not fit, in this
    // order, is the one reported.
    return DashboardTileInput{
        .tile_project_id = project == value.end() ? std::nullopt : read_project_id(*project),
        .x = read_i32(required("x"), "x"),
        .y = read_i32(required("y"), "y"),
        .w = read_i32(required("w"), "w"),
        .h = read_i32(required("h"), "h"),
        .widget_type = read_widget_type(required("widget_type")),
    };
}

std::vector<DashboardTileInput> DashboardTileInput::parse_from_body(db::Tx& tx, const json& body, std::uint64_t user_id,
                                                                    std::optional<std::uint64_t> dashboard_project_id,
                                                                    std::string_view context) {
    const json* data = json_util::select(body, "/data");
    // A missing "/data" is not logged, unlike a malformed one.
    if (data == nullptr) throw Error("Invalid request");
    std::vector<DashboardTileInput> tiles;
    // Only reader errors become "Invalid request"; the tile checks below throw their own errors.
    try {
        tiles = read_save_data(*data);
    } catch (const Error& e) {
        JIX_LOG("{}: invalid data: {}", context, e.message());
        throw Error("Invalid request");
    }
    // Both checks run for one tile before the next, so the error names the first refused tile. On
    // the global dashboard, each tile with a project costs one membership query.
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& tile = tiles[i];
        const auto label = placement_label(i);
        dashboard_tile::validate_tile_fields(tile.x, tile.y, tile.w, tile.h, tile.tile_project_id, dashboard_project_id,
                                             label);
        dashboard_tile::validate_tile_membership(tx, user_id, tile.tile_project_id, dashboard_project_id, context,
                                                 label);
    }
    return tiles;
}

std::vector<DashboardTile> DashboardTile::list_by_dashboard_id(db::Tx& tx, std::uint64_t dashboard_id,
                                                               std::optional<std::uint64_t> dashboard_project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT sort_index, tile_project_id, x, y, w, h, widget_type FROM dashboard_tiles WHERE dashboard_id=? "
            "ORDER BY sort_index ASC",
            dashboard_id);
    } catch (const db::DbError& e) {
        JIX_LOG("DashboardTile::list_by_dashboard_id failed (dashboard_id={}): {}", dashboard_id, e.what());
        throw Error("Failed to get dashboard tiles");
    }
    std::vector<DashboardTile> tiles;
    tiles.reserve(rows.size());
    for (const auto& row : rows) {
        // A NULL widget text becomes "", which matches no entry and is refused.
        const auto widget_text = row.get_string(6).value_or("");
        const auto widget_type = widget_type_from_text(widget_text);
        if (!widget_type) {
            JIX_LOG("list_by_dashboard_id: failed to parse widget_type_str='{}': unknown variant `{}`", widget_text,
                    widget_text);
            throw Error(std::string(TILE_ERROR));
        }
        // sort_index serves only the log label and the returned record.
        const auto sort_index = row.get_u64(0).value_or(0);
        const std::int64_t x = row.get_i64(2).value_or(0), y = row.get_i64(3).value_or(0),
                           w = row.get_i64(4).value_or(0), h = row.get_i64(5).value_or(0);
        const auto tile_project_id = row.get_u64(1);
        // The values are checked as 64-bit numbers before narrowing, so negative values are
        // refused there and the range test below needs only an upper bound.
        dashboard_tile::validate_tile_fields(
            x, y, w, h, tile_project_id, dashboard_project_id,
            fmt::format("dashboard_tiles[dashboard_id={}, sort_index={}]", dashboard_id, sort_index));
        // The columns are 64 bits wide; a tile is 32.
        constexpr std::int64_t MAX = std::numeric_limits<std::int32_t>::max();
        // For example, a stored w of 2147483648 passes validate_tile_fields but is refused here
        // rather than wrapping in the cast.
        if (x > MAX || y > MAX || w > MAX || h > MAX) {
            JIX_LOG("list_by_dashboard_id: tile out of range (dashboard_id={}, sort_index={})", dashboard_id,
                    sort_index);
            throw Error(std::string(TILE_ERROR));
        }
        tiles.push_back(DashboardTile{
            .dashboard_id = dashboard_id,
            .sort_index = sort_index,
            .tile_project_id = tile_project_id,
            .x = static_cast<std::int32_t>(x),
            .y = static_cast<std::int32_t>(y),
            .w = static_cast<std::int32_t>(w),
            .h = static_cast<std::int32_t>(h),
            .widget_type = *widget_type,
        });
    }
    JIX_LOG("list_by_dashboard_id: fetched {} tiles for dashboard_id={}", tiles.size(), dashboard_id);
    return tiles;
}

void DashboardTile::delete_by_dashboard_id(db::Tx& tx, std::uint64_t dashboard_id) {
    try {
        // Deleting zero rows is not an error.
        tx.exec("DELETE FROM dashboard_tiles WHERE dashboard_id=?", dashboard_id);
    } catch (const db::DbError& e) {
        JIX_LOG("DashboardTile::delete_by_dashboard_id failed (dashboard_id={}): {}", dashboard_id, e.what());
        throw Error("Failed to delete dashboard tiles");
    }
    JIX_LOG("delete_by_dashboard_id: cleared all tiles for dashboard_id={}", dashboard_id);
}

void DashboardTile::create_tiles(db::Tx& tx, std::uint64_t dashboard_id,
                                 std::optional<std::uint64_t> dashboard_project_id,
                                 const std::vector<DashboardTileInput>& tiles) {
    // All tiles are checked before the delete, so a refused tile leaves the stored list untouched.
    // Membership is not checked in this method.
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& tile = tiles[i];
        dashboard_tile::validate_tile_fields(tile.x, tile.y, tile.w, tile.h, tile.tile_project_id, dashboard_project_id,
                                             placement_label(i));
    }
    // The old rows go first, so the new sort indexes never meet the unique key on (dashboard_id, sort_index).
    delete_by_dashboard_id(tx, dashboard_id);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& tile = tiles[i];
        try {
            tx.exec(
                "INSERT INTO dashboard_tiles (dashboard_id, sort_index, tile_project_id, x, y, w, h, widget_type) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                dashboard_id, std::uint64_t{i}, tile.tile_project_id, tile.x, tile.y, tile.w, tile.h,
                widget_type_text(tile.widget_type));
        } catch (const db::DbError& e) {
            JIX_LOG("DashboardTile::create_tile insert failed (dashboard_id={}, sort_index={}): {}", dashboard_id, i,
                    e.what());
            throw Error("Failed to create dashboard tiles");
        }
        JIX_LOG("create_tiles: inserted tile sort_index={} widget_type={} for dashboard_id={}", i,
                widget_type_name(tile.widget_type), dashboard_id);
    }
    JIX_LOG("create_tiles: successfully created {} tiles for dashboard_id={}", tiles.size(), dashboard_id);
}

void DashboardTile::delete_tiles(db::Tx& tx, const json& body, std::uint64_t user_id, std::uint64_t dashboard_id,
                                 std::optional<std::uint64_t> dashboard_project_id, std::string_view context) {
    const json* data = json_util::select(body, "/data");
    if (data == nullptr) throw Error("Invalid request");
    std::optional<std::uint64_t> project_id;
    try {
        const json* field = single_field(*data, "tile_project_id", "struct DeleteDashboardTilesData");
        // An absent or null field leaves project_id empty, which removes every tile.
        if (field != nullptr) project_id = read_project_id(*field);
    } catch (const Error& e) {
        JIX_LOG("{}: invalid data: {}", context, e.message());
        throw Error("Invalid request");
    }
    // Only the project rules apply: a neutral geometry.
    dashboard_tile::validate_tile_fields(0, 0, 1, 1, project_id, dashboard_project_id, "delete_tiles");
    // On the global dashboard, naming a project the user is not a member of is refused before
    // anything is read or written.
    dashboard_tile::validate_tile_membership(tx, user_id, project_id, dashboard_project_id, context, "delete_tiles");

    // The tiles as committed, read under the owner's lock (the caller's): another request of the user may have saved
    // tiles after this one began, and rewriting the dashboard from an older read would bring the old ones back.
    const auto tiles = list_by_dashboard_id(tx, dashboard_id, dashboard_project_id);
    std::vector<DashboardTileInput> kept;
    for (const auto& tile : tiles) {
        // For example, with project_id 7 and stored tiles of projects 7, none and 9, the kept
        // tiles are none and 9, and removed is 1.
        if (!project_id || tile.tile_project_id == project_id) continue;
        kept.push_back(DashboardTileInput{tile.tile_project_id, tile.x, tile.y, tile.w, tile.h, tile.widget_type});
    }
    const std::size_t removed = tiles.size() - kept.size();
    // Nothing is written, so the stored rows and their numbering stay as they are.
    if (removed == 0) {
        JIX_LOG("{}: no tiles matched for deletion (dashboard_id={})", context, dashboard_id);
        return;
    }
    // The rewrite numbers the kept tiles from 0: stored indexes 0, 1, 2 with the middle one
    // removed become 0 and 1.
    create_tiles(tx, dashboard_id, dashboard_project_id, kept);
    JIX_LOG("{}: deleted {} tiles, {} remain for dashboard_id={}", context, removed, kept.size(), dashboard_id);
}

json DashboardTile::to_json() const {
    // nlohmann's default object keeps its keys sorted, which gives the key order the header lists.
    return {{"x", x},
            {"y", y},
            {"w", w},
            {"h", h},
            {"widget_type", widget_type_text(widget_type)},
            {"tile_project_id", tile_project_id ? json(*tile_project_id) : json(nullptr)}};
}

std::unordered_map<std::uint64_t, std::string> DashboardTile::project_uuids_of_dashboard(db::Tx& tx,
                                                                                         std::uint64_t dashboard_id) {
    // The project read as Project::get_by_id reads one: with its entity, or not at all.
    std::vector<db::Row> rows;
    try {
        // The inner joins drop tiles without a project and projects without an entity row;
        // DISTINCT gives one row per project.
        rows = tx.query(
            "SELECT DISTINCT p.project_id, p.project_uuid FROM dashboard_tiles t JOIN projects p ON p.project_id = "
            "t.tile_project_id JOIN entities e ON e.entity_id = p.entity_id WHERE t.dashboard_id = ?",
            dashboard_id);
    } catch (const db::DbError& e) {
        JIX_LOG("DashboardTile::project_uuids_of_dashboard failed (dashboard_id={}): {}", dashboard_id, e.what());
        // The empty map makes every project tile render with a null project.
        return {};
    }
    std::unordered_map<std::uint64_t, std::string> uuids;
    uuids.reserve(rows.size());
    // NULL columns fall back to id 0 and an empty UUID.
    for (const auto& row : rows) uuids.emplace(row.get_u64(0).value_or(0), row.get_string(1).value_or(""));
    return uuids;
}

json DashboardTile::to_json_with_uuid(const std::unordered_map<std::uint64_t, std::string>& project_uuids) const {
    json tile = to_json();
    // A tile without a project keeps the null that to_json gave it.
    if (!tile_project_id) return tile;
    // No membership test: a tile keeps showing the project it was saved with. A project that cannot be read is
    // shown as none rather than failing the whole dashboard.
    const auto found = project_uuids.find(*tile_project_id);
    if (found == project_uuids.end()) {
        JIX_LOG("to_json_with_uuid: failed to resolve project_id={}", *tile_project_id);
        tile["tile_project_id"] = nullptr;
    } else {
        tile["tile_project_id"] = found->second;
    }
    return tile;
}

namespace dashboard_tile {

void validate_tile_fields(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                          std::optional<std::uint64_t> tile_project_id,
                          std::optional<std::uint64_t> dashboard_project_id, std::string_view label) {
    // Zero is allowed for a position but not for a size: x = 0, y = 0 passes, while w = 0 or h = 0
    // is refused.
    if (x < 0 || y < 0 || w <= 0 || h <= 0) {
        JIX_LOG("{}: invalid x/y/w/h (x={} y={} w={} h={})", label, x, y, w, h);
        throw Error(std::string(TILE_ERROR));
    }
    // An optional compared with 0 is true only when an id is present and equals 0; a tile with no
    // project passes.
    if (tile_project_id == 0u) {
        JIX_LOG("{}: tile_project_id must not be 0", label);
        throw Error(std::string(TILE_ERROR));
    }
    // For example, on the dashboard of project 7, tiles of 7 or of no project pass and a tile of 9
    // is refused. On the global dashboard, any project passes this check.
    if (tile_project_id && dashboard_project_id && *tile_project_id != *dashboard_project_id) {
        JIX_LOG("{}: tile_project_id={} must match dashboard_project_id={}", label, *tile_project_id,
                *dashboard_project_id);
        throw Error(std::string(TILE_ERROR));
    }
}

void validate_tile_membership(db::Tx& tx, std::uint64_t user_id, std::optional<std::uint64_t> tile_project_id,
                              std::optional<std::uint64_t> dashboard_project_id, std::string_view context,
                              std::string_view label) {
    // A project dashboard's tiles were tied to its own project by validate_tile_fields.
    if (!tile_project_id || dashboard_project_id) return;
    std::optional<db::Row> member;
    try {
        member =
            tx.query_first("SELECT 1 FROM users2projects WHERE user_id=? AND project_id=?", user_id, *tile_project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("{}: failed checking users2projects (user_id={}, pid={}): {}", context, user_id, *tile_project_id,
                e.what());
        // A database failure gets its own message, separate from a refused tile.
        throw Error("Failed to load dashboard tiles");
    }
    // A user who is not a member of the tile's project is refused with the shared tile error.
    if (!member) {
        JIX_LOG("{}: {} tile_project_id forbidden pid={}", context, label, *tile_project_id);
        throw Error(std::string(TILE_ERROR));
    }
}

}  // namespace dashboard_tile

}  // namespace jix
