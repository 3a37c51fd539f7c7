// The links between units and workloads through the browser methods, against a real database: listing, assigning
// again, unassigning what is not linked, and the refusals that resolve every UUID within the caller's project
// before anything is written.
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/records/workload.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::UnitHandlers;
using nlohmann::json;

class UnitWorkloadHandlerTest : public UnitHandlerTest {
protected:
    // Every link of every tenant, as "unit_id>workload_id" texts in order.
    std::vector<std::string> links() {
        std::vector<std::string> out;
        // Reads the link table directly, across all tenants. Ordering by workload and then unit
        // makes two reads compare equal when nothing changed.
        for (const auto& row :
             tx().query("SELECT unit_id, workload_id FROM units2workloads ORDER BY workload_id, unit_id")) {
            out.push_back(std::to_string(row.get_u64(0).value()) + ">" + std::to_string(row.get_u64(1).value()));
        }
        return out;
    }
    // The listing's units sorted by name (the listing itself keeps the database's order).
    json listed(const Auth& caller, const std::string& workload_uuid) {
        auto reply = call(&UnitHandlers::get_assigned_units_2_workload, caller, {{"workload_uuid", workload_uuid}});
        // A reply without units, such as an error, is returned as is so refusals can be compared
        // whole.
        if (!reply.contains("units")) return reply;
        auto& units = reply["units"];
        // Sorting by name makes the expected list independent of row order.
        std::sort(units.begin(), units.end(),
                  [](const json& a, const json& b) { return a.at("unit_name") < b.at("unit_name"); });
        return reply;
    }
    // Builds the listing's reply shape from name and uuid pairs, in the order given.
    static json units_of(std::vector<std::pair<std::string, std::string>> name_uuid) {
        auto list = json::array();
        for (const auto& [name, uuid] : name_uuid) list.push_back({{"unit_name", name}, {"unit_uuid", uuid}});
        return {{"units", list}};
    }
};

TEST_F(UnitWorkloadHandlerTest, AssignAgainUnassignAndList) {
    // Two workloads of the owner's home project; the second, empty, never gets a link here.
    const auto workload = Workload::create(tx(), "web", 1, "", home.project_id).workload_uuid;
    const auto empty = Workload::create(tx(), "idle", 1, "", home.project_id).workload_uuid;
    const auto a = create(alice, 1, {{"unit_name", "a"}});
    const auto b = create(alice, 2, {{"unit_name", "b"}});
    const auto c = create(alice, 3, {{"unit_name", "c"}});

    EXPECT_EQ(listed(alice, workload), units_of({}));
    // Assign answers with an empty object on success.
    EXPECT_EQ(call(&UnitHandlers::assign_units, alice, {{"unit_uuids", {a, b}}, {"workload_uuid", workload}}),
              json::object());
    // Assigning a linked unit again keeps one link.
    EXPECT_EQ(call(&UnitHandlers::assign_units, alice, {{"unit_uuids", {b, c}}, {"workload_uuid", workload}}),
              json::object());
    // a, b and c are linked, and b, given in two requests, still has one link.
    EXPECT_EQ(links().size(), 3u);
    EXPECT_EQ(listed(alice, workload), units_of({{"a", a}, {"b", b}, {"c", c}}));
    // An empty list changes nothing.
    EXPECT_EQ(call(&UnitHandlers::assign_units, alice, {{"unit_uuids", json::array()}, {"workload_uuid", workload}}),
              json::object());
    EXPECT_EQ(call(&UnitHandlers::unassign_units, alice, {{"unit_uuids", json::array()}, {"workload_uuid", workload}}),
              json::object());
    // The empty lists wrote nothing.
    EXPECT_EQ(links().size(), 3u);

    // A unit that is not linked is no error.
    EXPECT_EQ(call(&UnitHandlers::unassign_units, alice, {{"unit_uuids", {c, a}}, {"workload_uuid", empty}}),
              json::object());
    // Unassigning c and a from the linked workload leaves only b.
    EXPECT_EQ(call(&UnitHandlers::unassign_units, alice, {{"unit_uuids", {c, a}}, {"workload_uuid", workload}}),
              json::object());
    EXPECT_EQ(listed(alice, workload), units_of({{"b", b}}));
    // The unassign on the empty workload left it without links.
    EXPECT_EQ(listed(alice, empty), units_of({}));

    // A link to another project's unit, which only a direct write can make, is not listed.
    const auto foreign = create(bob, 1, {{"unit_name", "foreign"}});
    // Links the other tenant's unit straight into the table, past the handlers.
    tx().exec("INSERT INTO units2workloads (unit_id, workload_id) VALUES (?, ?)", unit_id_of(foreign),
              Workload::get_by_workload_uuid(tx(), workload, home.project_id).workload_id);
    // The listing keeps to the caller's project, so the foreign unit is left out.
    EXPECT_EQ(listed(alice, workload), units_of({{"b", b}}));
}

TEST_F(UnitWorkloadHandlerTest, RefusalsResolveEverythingBeforeWritingAndKeepTheLinks) {
    const auto workload = Workload::create(tx(), "web", 1, "", home.project_id).workload_uuid;
    // Workloads in the owner's other project and in the other tenant's project.
    const auto lab_workload = Workload::create(tx(), "lab", 1, "", lab.project_id).workload_uuid;
    const auto away_workload = Workload::create(tx(), "away", 1, "", away.project_id).workload_uuid;
    const auto a = create(alice, 1, {{"unit_name", "a"}});
    const auto b = create(alice, 1, {{"unit_name", "b"}});
    // A caller placed in the lab project, so a unit can be created there.
    const auto carol = user_in(acme, lab);
    const auto lab_unit = create(carol, 1, {{"unit_name", "lab"}});
    const auto away_unit = create(bob, 1, {{"unit_name", "away"}});
    ASSERT_EQ(call(&UnitHandlers::assign_units, alice, {{"unit_uuids", {a, b}}, {"workload_uuid", workload}}),
              json::object());
    // A snapshot of all links, compared after each refusal.
    const auto before = links();
    const auto no_workload = [](const std::string& uuid) { return "Workload with UUID " + uuid + " not found"; };

    struct Case {
        const char* what;
        UnitHandlerTest::Handler handler;
        const Auth* caller;
        json body;
        std::string error;
    };
    // The workload is resolved first. The other tenant assigning its own unit still gets the
    // workload error, and an empty unit list still needs a visible workload. The unit lists fail
    // on their second entry, after a valid first one, which the unchanged links show was not
    // written.
    const std::vector<Case> cases = {
        {"the other tenant lists the owner's workload", &UnitHandlers::get_assigned_units_2_workload, &bob,
         json{{"workload_uuid", workload}}, no_workload(workload)},
        {"the owner's other project lists it", &UnitHandlers::get_assigned_units_2_workload, &carol,
         json{{"workload_uuid", workload}}, no_workload(workload)},
        {"the other tenant unassigns the owner's units", &UnitHandlers::unassign_units, &bob,
         json{{"unit_uuids", {a, b}}, {"workload_uuid", workload}}, no_workload(workload)},
        {"the other tenant assigns its unit to the owner's workload", &UnitHandlers::assign_units, &bob,
         json{{"unit_uuids", {away_unit}}, {"workload_uuid", workload}}, no_workload(workload)},
        {"a workload of the caller's other project", &UnitHandlers::assign_units, &alice,
         json{{"unit_uuids", {a}}, {"workload_uuid", lab_workload}}, no_workload(lab_workload)},
        {"another tenant's workload, empty list", &UnitHandlers::assign_units, &alice,
         json{{"unit_uuids", json::array()}, {"workload_uuid", away_workload}}, no_workload(away_workload)},
        {"an unknown workload", &UnitHandlers::unassign_units, &alice,
         json{{"unit_uuids", {a}}, {"workload_uuid", "no-such-workload"}}, no_workload("no-such-workload")},
        {"second unit unknown", &UnitHandlers::unassign_units, &alice,
         json{{"unit_uuids", {a, "no-such-unit"}}, {"workload_uuid", workload}}, "No Such Unit"},
        {"second unit of the caller's other project", &UnitHandlers::unassign_units, &alice,
         json{{"unit_uuids", {b, lab_unit}}, {"workload_uuid", workload}}, "No Such Unit"},
        {"second unit of another tenant", &UnitHandlers::assign_units, &alice,
         json{{"unit_uuids", {a, away_unit}}, {"workload_uuid", workload}}, "No Such Unit"},
        {"unit_uuids not a list", &UnitHandlers::assign_units, &alice,
         json{{"unit_uuids", a}, {"workload_uuid", workload}}, "Invalid Input"},
        {"a unit UUID that is no text", &UnitHandlers::unassign_units, &alice,
         json{{"unit_uuids", json::array({json(a), json(5)})}, {"workload_uuid", workload}}, "Invalid Input"},
        {"workload_uuid missing", &UnitHandlers::unassign_units, &alice, json{{"unit_uuids", {a}}}, "Invalid Input"},
        {"workload_uuid a number", &UnitHandlers::get_assigned_units_2_workload, &alice, json{{"workload_uuid", 1}},
         "Invalid Input"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE names the case in every failure reported inside this loop iteration.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error(c.handler, *c.caller, c.body), c.error);
        // Nothing was written before the refusal, so the links stand even without the request's rollback.
        EXPECT_EQ(links(), before);
    }
    // The last case, a number for workload_uuid, logs the field as not found.
    EXPECT_THAT(log_lines().back(), ::testing::HasSubstr("UnitHandlers::get_assigned_units_2_workload: /workload_uuid "
                                                         "not found in"));
    // The refused assign with the other tenant's unit logs both UUIDs, the workload and the error.
    EXPECT_THAT(log_lines(), ::testing::Contains(::testing::EndsWith(
                                 "UnitHandlers::assign_units: failed to assign units [\"" + a + "\", \"" + away_unit +
                                 "\"] to workload " + workload + ": No Such Unit")));
}

TEST_F(UnitWorkloadHandlerTest, AUnitGivenTwiceFailsAndTheRollbackKeepsTheLinks) {
    const auto workload = Workload::create(tx(), "web", 1, "", home.project_id).workload_uuid;
    const auto a = create(alice, 1, {{"unit_name", "a"}});
    const auto b = create(alice, 1, {{"unit_name", "b"}});
    ASSERT_EQ(call(&UnitHandlers::assign_units, alice, {{"unit_uuids", {a}}, {"workload_uuid", workload}}),
              json::object());
    const auto before = links();
    // The handler shares the test's transaction, so the pipeline's rollback is played by a savepoint.
    tx().exec_drop("SAVEPOINT before_request");
    // b given twice in one request fails with a generic error, though a, already linked, was
    // accepted again in the first test. The links are compared only after the rollback, as the
    // request's own rollback would leave them.
    EXPECT_EQ(error(&UnitHandlers::assign_units, alice, {{"unit_uuids", {b, a, b}}, {"workload_uuid", workload}}),
              "Failed to assign unit to workload");
    // Undoes whatever the failed request wrote, while the test's outer transaction stays open.
    tx().exec_drop("ROLLBACK TO SAVEPOINT before_request");
    EXPECT_EQ(links(), before);
}

}  // namespace
}  // namespace jix::testing
