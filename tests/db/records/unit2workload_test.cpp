/*
 * Tests Unit2Workload's assign, unassign and lookup in the UnitTest fixture's transaction. The
 * first test shows that assigning an already linked unit adds no second link. It also shows that
 * unassign returns the workload id and the unit ids in the order they were given, and that
 * unlinked units are ignored. The second test shows that a unit or workload of another project
 * raises an error, and that an empty unit list still has to find the workload under the given
 * project.
 */
#include "jixshared/records/unit2workload.hpp"

#include <algorithm>

#include "jixshared/records/workload.hpp"
#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using Unit2WorkloadTest = UnitTest;

TEST_F(Unit2WorkloadTest, AssigningTwiceKeepsOneLinkPerUnit) {
    const auto home = add_tenant("acme");
    const auto w = Workload::create(tx(), "w", 1, "", home.project_id);
    const auto a = add_unit(home, 1, "a");
    const auto b = add_unit(home, 1, "b");

    Unit2Workload::assign_units_to_workload(tx(), w.workload_uuid, {a.unit_uuid, b.unit_uuid}, home.project_id);
    Unit2Workload::assign_units_to_workload(tx(), w.workload_uuid, {b.unit_uuid}, home.project_id);
    // Two links, not three: b was already linked, so the second assign adds no row for it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM units2workloads WHERE workload_id=?", w.workload_id), 2u);
    auto units = Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx(), w.workload_id);
    // The names are sorted before comparing so the test does not depend on the order the lookup
    // returns.
    std::ranges::sort(units, {}, &Unit2Workload::UnitRef::unit_name);
    EXPECT_EQ(units, (std::vector<Unit2Workload::UnitRef>{{"a", a.unit_uuid}, {"b", b.unit_uuid}}));

    const auto [workload_id, unit_ids] =
        Unit2Workload::unassign_units_from_workload(tx(), w.workload_uuid, {b.unit_uuid, a.unit_uuid}, home.project_id);
    EXPECT_EQ(workload_id, w.workload_id);
    // The ids follow the order of the UUIDs passed, b before a.
    EXPECT_EQ(unit_ids, (std::vector<std::uint64_t>{b.unit_id, a.unit_id}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM units2workloads WHERE workload_id=?", w.workload_id), 0u);
    // Units that are not linked are no error.
    Unit2Workload::unassign_units_from_workload(tx(), w.workload_uuid, {a.unit_uuid}, home.project_id);
    // Neither the repeated assign nor the unassign of an unlinked unit logged a line.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(Unit2WorkloadTest, AnotherProjectsUnitOrWorkloadChangesNothing) {
    const auto home = add_tenant("acme");
    const auto away = add_tenant("rival");
    const auto w = Workload::create(tx(), "w", 1, "", home.project_id);
    const auto own = add_unit(home, 1, "own");
    const auto foreign = add_unit(away, 1, "foreign");
    Unit2Workload::assign_units_to_workload(tx(), w.workload_uuid, {own.unit_uuid}, home.project_id);

    // A single foreign unit among own ones makes the call fail with a unit error, not a workload
    // error.
    EXPECT_EQ(error_of([&] {
                  Unit2Workload::assign_units_to_workload(tx(), w.workload_uuid, {own.unit_uuid, foreign.unit_uuid},
                                                          home.project_id);
              }),
              "No Such Unit");
    // home's workload looked up under away's project is reported as not found.
    EXPECT_EQ(error_of([&] {
                  Unit2Workload::unassign_units_from_workload(tx(), w.workload_uuid, {own.unit_uuid}, away.project_id);
              }),
              "Workload with UUID " + w.workload_uuid + " not found");
    // An empty list still needs the workload.
    EXPECT_EQ(error_of([&] { Unit2Workload::assign_units_to_workload(tx(), w.workload_uuid, {}, away.project_id); }),
              "Workload with UUID " + w.workload_uuid + " not found");
    // An empty list under the right project succeeds and leaves the one existing link in place.
    Unit2Workload::assign_units_to_workload(tx(), w.workload_uuid, {}, home.project_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM units2workloads WHERE workload_id=?", w.workload_id), 1u);
}

}  // namespace
}  // namespace jix::testing
