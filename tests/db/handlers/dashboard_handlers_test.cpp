/*
 * Tests the dashboard handlers against a database transaction. get_dashboard creates a user's
 * dashboard for a scope on first read. create_dashboard and create_dashboard_tiles replace its
 * placements, delete_dashboard_tiles drops tiles by project, and delete_dashboard clears or
 * removes a dashboard. Each test builds request bodies with tile and save, calls a handler, then
 * checks the JSON reply, the error text caught by error_of, or the rows read back through
 * stored_tiles and dashboards_of. SetUp's memberships (alice in home and lab, bob in away) decide
 * the project-access cases.
 */
#include "corvane/handlers/dashboard_handlers.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "jixshared/records/dashboard_tile.hpp"
#include "jixshared/records/user2project.hpp"
#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::DashboardHandlers;
using nlohmann::json;

// Message for tiles that are well formed but fail a value or access check (zero size, negative
// position, project 0, a foreign project id); malformed shapes answer "Invalid request" instead.
constexpr const char* TILE_ERROR = "Error while processing dashboard tiles";

// Every argument is json so cases can pass negatives, floats, UUID strings or ids; a null project
// leaves out the tile_project_id key entirely, giving an unbound tile.
json tile(json project, json x, json y, json w, json h, const char* widget = "cpu-stats") {
    json t = {{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"widget_type", widget}};
    if (!project.is_null()) t["tile_project_id"] = project;
    return t;
}

// Wraps placements as {"scope": scope, "data": {"placements": [...]}}, the body shape every save
// handler here accepts.
json save(const char* scope, json placements) {
    return {{"scope", scope}, {"data", {{"placements", std::move(placements)}}}};
}

class DashboardHandlerTest : public ClusterHandlerTest {
protected:
    // alice acts in home, so lab is a second project she may name on tiles, while away belongs
    // only to bob.
    void SetUp() override {
        ClusterHandlerTest::SetUp();
        User2Project{*alice.user_id, home.project_id}.store_as_new(tx());
        User2Project{*alice.user_id, lab.project_id}.store_as_new(tx());
        User2Project{*bob.user_id, away.project_id}.store_as_new(tx());
    }

    // The stored tiles of the dashboard: (sort_index, tile_project_id or 0, widget) in order.
    std::vector<std::string> stored_tiles(std::uint64_t dashboard_id) {
        // Each row becomes "sort_index:project:widget"; a NULL tile_project_id prints as 0, so an
        // unbound first tile reads "0:0:cpu-stats".
        std::vector<std::string> out;
        for (const auto& row : tx().query(
                 "SELECT sort_index, tile_project_id, widget_type FROM dashboard_tiles WHERE dashboard_id=? ORDER BY "
                 "sort_index",
                 dashboard_id))
            out.push_back(
                fmt::format("{}:{}:{}", row.get_u64(0).value(), row.get_u64(1).value_or(0), row.get_string(2).value()));
        return out;
    }
    // Counts dashboards of every scope for the user, which shows whether a handler created or
    // removed a row.
    std::uint64_t dashboards_of(const Auth& user) {
        return tx().query_first("SELECT COUNT(*) FROM dashboards WHERE user_id=?", *user.user_id)->get_u64(0).value();
    }
};

TEST_F(DashboardHandlerTest, GetCreatesAnEmptyDashboardOncePerScope) {
    // The first read creates the global dashboard with an empty placements list.
    const json first = DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "Global"}});
    EXPECT_EQ(first.at("user_id"), *alice.user_id);
    EXPECT_EQ(first.at("data"), json({{"placements", json::array()}}));
    // Scope matching ignores case, so "GLOBAL" returns the same dashboard, not a second one.
    EXPECT_EQ(DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "GLOBAL"}}), first);
    // The read above already created the global dashboard, so an explicit create for that scope is
    // refused.
    EXPECT_EQ(error_of([&] { DashboardHandlers::create_dashboard(tx(), alice, save("global", json::array())); }),
              "Dashboard already exists");

    // Project scope is another dashboard, keyed also by the caller's current project.
    const json project = DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "pRoJeCt"}});
    EXPECT_NE(project.at("dashboard_id"), first.at("dashboard_id"));
    // The same user in another project has another project dashboard, but the same global one.
    const Auth alice_in_lab = Auth::for_user(*alice.user_id, *alice.email, acme.entity_id, lab.project_id);
    EXPECT_NE(DashboardHandlers::get_dashboard(tx(), alice_in_lab, {{"scope", "project"}}).at("dashboard_id"),
              project.at("dashboard_id"));
    EXPECT_EQ(DashboardHandlers::get_dashboard(tx(), alice_in_lab, {{"scope", "global"}}).at("dashboard_id"),
              first.at("dashboard_id"));
    // Three rows: one global shared across projects, plus one project dashboard each for home and
    // lab.
    EXPECT_EQ(dashboards_of(alice), 3u);

    // Scope text is not trimmed, and only global and project are accepted.
    for (const json& scope : {json(" global"), json("all"), json("")}) {
        EXPECT_EQ(error_of([&] {
                      DashboardHandlers::get_dashboard(tx(), alice, {{"scope", scope}});
                  }),
                  "Invalid scope");
    }
    // A non-string scope fails the input shape check, so it gets a different message from an
    // unknown scope string.
    EXPECT_EQ(error_of([&] { DashboardHandlers::get_dashboard(tx(), alice, {{"scope", 1}}); }), "Invalid Input");
}

TEST_F(DashboardHandlerTest, SaveReplacesTheLayoutAndRefusesABadTileWholly) {
    // Placements come in two forms: an object, or an array [project, x, y, w, h, widget]; projects
    // may be named by UUID or numeric id.
    const json three = save("global", {tile(nullptr, 0, 0, 1, 1), tile(home.project_uuid, 1, 0, 2, 2, "units-stats"),
                                       json::array({lab.project_id, 0, 1, 1, 1, "nodes-stats"})});
    const json saved = DashboardHandlers::create_dashboard_tiles(tx(), alice, three);
    const auto id = saved.at("dashboard_id").get<std::uint64_t>();
    // The writes answer numeric project ids, the read the UUIDs.
    EXPECT_EQ(saved.at("/data/placements/1/tile_project_id"_json_pointer), home.project_id);
    const json read = DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "global"}});
    EXPECT_EQ(read.at("/data/placements/1/tile_project_id"_json_pointer), home.project_uuid);
    // Comparison of json objects ignores key order, so the array-form tile reads back as an
    // ordinary object.
    EXPECT_EQ(read.at("/data/placements/2"_json_pointer), json({{"x", 0},
                                                                {"y", 1},
                                                                {"w", 1},
                                                                {"h", 1},
                                                                {"widget_type", "nodes-stats"},
                                                                {"tile_project_id", lab.project_uuid}}));

    struct Case {
        json tile;
        std::string error;
    };
    // Value errors give TILE_ERROR, while shape errors give "Invalid request": widget names are
    // case sensitive, x = 2147483648 is past the signed 32-bit range, extra keys and a
    // five-element array are refused, and a project must be an unsigned integer (-3 and 1.0 are
    // shape errors, 0 a value error).
    const std::vector<Case> cases = {
        {tile(nullptr, 0, 0, 0, 1), TILE_ERROR},
        {tile(nullptr, 0, 0, 1, -1), TILE_ERROR},
        {tile(nullptr, -1, 0, 1, 1), TILE_ERROR},
        {tile(0, 0, 0, 1, 1), TILE_ERROR},
        // A project the caller is no member of: by UUID, or by id.
        {tile(away.project_uuid, 0, 0, 1, 1), "Project not found or access denied"},
        {tile(away.project_id, 0, 0, 1, 1), TILE_ERROR},
        {tile(nullptr, 0, 0, 1, 1, "Cpu-Stats"), "Invalid request"},
        {tile(nullptr, 2147483648LL, 0, 1, 1), "Invalid request"},
        {{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"widget_type", "cpu-stats"}, {"extra", 1}}, "Invalid request"},
        {json::array({nullptr, 0, 0, 2, 2}), "Invalid request"},
        {json("cpu-stats"), "Invalid request"},
        {tile(-3, 0, 0, 1, 1), "Invalid request"},
        {tile(1.0, 0, 0, 1, 1), "Invalid request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tile.dump());
        // The bad tile comes last: the good ones before it are not written either.
        const json body = save("global", {tile(nullptr, 5, 5, 1, 1), c.tile});
        // Each body pairs a valid tile at (5,5) with the bad one.
        EXPECT_EQ(error_of([&] { DashboardHandlers::create_dashboard_tiles(tx(), alice, body); }), c.error);
        // Still the three rows saved earlier: a failing save writes nothing, including its valid
        // tiles.
        EXPECT_EQ(stored_tiles(id).size(), 3u);
    }
    // data must be exactly an object holding placements, or the one-element array form; an extra
    // key, an empty array and an empty object all fail.
    for (const json& data : {json({{"placements", json::array()}, {"more", 1}}), json::array(), json::object()}) {
        EXPECT_EQ(error_of([&] {
                      DashboardHandlers::create_dashboard_tiles(tx(), alice, {{"scope", "global"}, {"data", data}});
                  }),
                  "Invalid request");
    }
    // A body without data is refused too.
    EXPECT_EQ(error_of([&] {
                  DashboardHandlers::create_dashboard_tiles(tx(), alice, {{"scope", "global"}});
              }),
              "Invalid request");

    // Two tiles after three: exactly two rows, numbered from 0; the one-element array form of the record too.
    DashboardHandlers::create_dashboard_tiles(
        tx(), alice,
        {{"scope", "global"},
         {"data", json::array({json::array({tile(nullptr, 0, 0, 1, 1), tile(nullptr, 1, 1, 1, 1)})})}});
    // Replacing three tiles with two leaves exactly two rows, with sort_index restarting at 0.
    EXPECT_THAT(stored_tiles(id), ::testing::ElementsAre("0:0:cpu-stats", "1:0:cpu-stats"));
    // An empty placements list clears every row and answers an empty list.
    const json empty = DashboardHandlers::create_dashboard_tiles(tx(), alice, save("global", json::array()));
    EXPECT_EQ(empty.at("data"), json({{"placements", json::array()}}));
    EXPECT_TRUE(stored_tiles(id).empty());
}

TEST_F(DashboardHandlerTest, ProjectDashboardTakesOnlyItsOwnProjectsTiles) {
    // alice acts in home and is a member of lab as well.
    EXPECT_EQ(error_of([&] {
                  // In project scope a tile may name only the acting project (home here); lab
                  // fails whether given by UUID or id.
                  DashboardHandlers::create_dashboard(tx(), alice,
                                                      save("project", {tile(lab.project_uuid, 0, 0, 1, 1)}));
              }),
              TILE_ERROR);
    EXPECT_EQ(error_of([&] {
                  DashboardHandlers::create_dashboard(tx(), alice, save("project", {tile(lab.project_id, 0, 0, 1, 1)}));
              }),
              TILE_ERROR);
    // A refused create leaves no dashboard behind.
    EXPECT_EQ(dashboards_of(alice), 0u);
    // The home tile and an unbound tile are both allowed on the project dashboard.
    const json created = DashboardHandlers::create_dashboard(
        tx(), alice, save("project", {tile(home.project_uuid, 0, 0, 1, 1), tile(nullptr, 1, 0, 1, 1)}));
    EXPECT_EQ(created.at("data").at("placements").size(), 2u);
}

TEST_F(DashboardHandlerTest, DeletingOneProjectsTilesKeepsTheRestInOrder) {
    // Tiles 0 and 2 name home, tile 1 names lab and tile 3 is unbound, so removing home must close
    // the gaps.
    const json saved = DashboardHandlers::create_dashboard_tiles(
        tx(), alice,
        save("global", {tile(home.project_id, 0, 0, 1, 1, "projects-table"), tile(lab.project_id, 1, 0, 1, 1),
                        tile(home.project_id, 2, 0, 1, 1, "units-stats"), tile(nullptr, 3, 0, 1, 1, "nodes-stats")}));
    const auto id = saved.at("dashboard_id").get<std::uint64_t>();
    // data names the project whose tiles go; null means all tiles.
    const auto remove = [&](json data) {
        return DashboardHandlers::delete_dashboard_tiles(tx(), alice, {{"scope", "global"}, {"data", std::move(data)}});
    };

    // Removing home's two tiles leaves lab's tile and the unbound one, renumbered 0 and 1 in their
    // old relative order.
    remove({{"tile_project_id", home.project_id}});
    EXPECT_THAT(stored_tiles(id),
                ::testing::ElementsAre(fmt::format("0:{}:cpu-stats", lab.project_id), "1:0:nodes-stats"));
    // A project without tiles: nothing written, the reply is the unchanged list.
    EXPECT_EQ(remove(json::array({home.project_id})).at("data").at("placements").size(), 2u);
    // Deletion takes only a numeric id under tile_project_id; a UUID or any other key is a shape
    // error.
    for (const json& bad : {json({{"tile_project_id", home.project_uuid}}), json({{"other", 1}})}) {
        EXPECT_EQ(error_of([&] { remove(bad); }), "Invalid request");
    }
    // A project alice is no member of, or id 0, is a value error.
    EXPECT_EQ(error_of([&] { remove({{"tile_project_id", away.project_id}}); }), TILE_ERROR);
    EXPECT_EQ(error_of([&] { remove({{"tile_project_id", 0}}); }), TILE_ERROR);
    // The failed deletes removed nothing.
    EXPECT_EQ(stored_tiles(id).size(), 2u);
    // No project named: every tile goes.
    remove({{"tile_project_id", nullptr}});
    // The null project from the call above removed every tile.
    EXPECT_TRUE(stored_tiles(id).empty());
}

TEST_F(DashboardHandlerTest, StoredTilesThatBreakTheRulesFailReadsUntilReplaced) {
    const json saved =
        DashboardHandlers::create_dashboard_tiles(tx(), alice, save("global", {tile(lab.project_id, 0, 0, 1, 1)}));
    const auto id = saved.at("dashboard_id").get<std::uint64_t>();

    // A tile whose project no longer exists is shown without one.
    tx().exec("UPDATE dashboard_tiles SET tile_project_id=999999 WHERE dashboard_id=?", id);
    // A stored project id with no matching project reads back as a null tile_project_id instead of
    // failing.
    EXPECT_EQ(DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "global"}})
                  .at("/data/placements/0/tile_project_id"_json_pointer),
              nullptr);

    // A bad stored widget or zero width makes reads and tile deletes fail.
    for (const char* poke : {"UPDATE dashboard_tiles SET widget_type='pie' WHERE dashboard_id=?",
                             "UPDATE dashboard_tiles SET w=0 WHERE dashboard_id=?"}) {
        // Restores valid values before each poke, so each iteration tests exactly one bad column.
        tx().exec("UPDATE dashboard_tiles SET widget_type='cpu-stats', w=1 WHERE dashboard_id=?", id);
        tx().exec(poke, id);
        // The read validates stored rows and fails on this one.
        EXPECT_EQ(error_of([&] { DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "global"}}); }), TILE_ERROR);
        EXPECT_EQ(
            error_of([&] {
                // Deletion reads the stored tiles first, so it fails the same way even with empty
                // data.
                DashboardHandlers::delete_dashboard_tiles(tx(), alice, {{"scope", "global"}, {"data", json::object()}});
            }),
            TILE_ERROR);
    }
    // A full replacement still succeeds over bad rows and leaves them gone, after which reads work
    // again.
    DashboardHandlers::create_dashboard_tiles(tx(), alice, save("global", json::array()));
    EXPECT_EQ(DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "global"}}).at("data").at("placements"),
              json::array());
}

TEST_F(DashboardHandlerTest, DeleteRemovesTheProjectDashboardAndClearsTheGlobalOne) {
    // Deleting a project dashboard that does not exist answers {} and does not create one.
    EXPECT_EQ(DashboardHandlers::delete_dashboard(tx(), alice, {{"scope", "project"}}), json::object());
    EXPECT_EQ(dashboards_of(alice), 0u);

    const json global =
        DashboardHandlers::create_dashboard_tiles(tx(), alice, save("global", {tile(nullptr, 0, 0, 1, 1)}));
    const json project =
        DashboardHandlers::create_dashboard_tiles(tx(), alice, save("project", {tile(nullptr, 0, 0, 1, 1)}));
    // For global scope the row stays but its tiles are cleared; the project dashboard row is
    // removed.
    EXPECT_EQ(DashboardHandlers::delete_dashboard(tx(), alice, {{"scope", "global"}}), json::object());
    EXPECT_EQ(DashboardHandlers::delete_dashboard(tx(), alice, {{"scope", "project"}}), json::object());
    // Only the global dashboard remains.
    EXPECT_EQ(dashboards_of(alice), 1u);
    EXPECT_TRUE(stored_tiles(global.at("dashboard_id").get<std::uint64_t>()).empty());
    EXPECT_TRUE(stored_tiles(project.at("dashboard_id").get<std::uint64_t>()).empty());
    // Reading project scope afterwards creates a fresh dashboard with a new id.
    EXPECT_NE(DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "project"}}).at("dashboard_id"),
              project.at("dashboard_id"));
}

}  // namespace
}  // namespace jix::testing
