/*
 * Checks the Unit record against the database through the test's transaction, using units built by
 * the UnitTest fixture and rows changed by raw SQL to reach states the record's writers do not
 * produce. Reads are scoped by project, and writes go through store, store_as_new and
 * set_placement_tags. The full JSON and the frozen check read the unit's version rows at the
 * moment they are called. Errors are compared by message through error_of, and the log is checked
 * for which calls write a line and which stay silent.
 */
#include "jixshared/records/unit.hpp"

#include "jixshared/records/unit_version.hpp"
#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using UnitRecordTest = UnitTest;

TEST_F(UnitRecordTest, StoredUnitReadsBackWithinItsProjectOnly) {
    const auto project = add_tenant("acme");
    const auto other = add_project(add_entity("globex"), "globex");
    auto unit = add_unit(project, 1);
    unit.run_as = "svc";

    EXPECT_EQ(Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id).unit_name, "app");
    EXPECT_EQ(Unit::get_by_project_id(tx(), project.project_id).size(), 1u);
    EXPECT_TRUE(Unit::get_by_project_id(tx(), other.project_id).empty());

    // A lookup under the wrong project throws "No Such Unit" and writes exactly one log line
    // tagged with the method's path.
    EXPECT_EQ(error_of([&] { Unit::get_by_unit_uuid(tx(), unit.unit_uuid, other.project_id); }), "No Such Unit");
    expect_one_log_line("jixshared::unit::Unit::get_by_unit_uuid", "Unit::get_by_* got no records");

    // The UUID has no unique key: two rows of one UUID in the project are no unit either.
    auto twin = add_unit(project, 1, "twin");
    tx().exec("UPDATE units SET unit_uuid=? WHERE unit_id=?", unit.unit_uuid, twin.unit_id);
    EXPECT_EQ(error_of([&] { Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id); }), "No Such Unit");
}

TEST_F(UnitRecordTest, StoreRewritesTheEditableFieldsAndKeepsTheWebAccess) {
    const auto project = add_tenant("acme");
    const auto unit = add_unit(project, 2);
    const UnitWebAccess web_access{.unit_id = unit.unit_id,
                                   .hostname = "^app\\.example\\.com$",
                                   .hostname_exclude = std::nullopt,
                                   .ssl_cert = "CERT",
                                   .ssl_key = "KEY",
                                   .node_balancing = true,
                                   .allow_http = false,
                                   .internal_port = 8080};
    web_access.set(tx());

    auto loaded = Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id);
    EXPECT_EQ(loaded.web_access, web_access);
    loaded.unit_name = "renamed";
    loaded.unit_descr = "";
    loaded.run_as = "svc";
    loaded.node_cnt = 0;
    loaded.scale = false;
    loaded.cluster_cnt = 7;
    // Not written by store.
    loaded.unit_type = 3;
    loaded.required_placement_tags = 0x100;
    // store writes the name, description, run_as, the node and cluster counts and the scale flag.
    // The expected record below undoes the two fields store leaves alone, so the type reads back
    // as 2 and the required tags as 0.
    loaded.store(tx());
    Unit expected = loaded;
    expected.unit_type = 2;
    expected.required_placement_tags = 0;
    EXPECT_EQ(Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id), expected);
    // Storing a unit that carries web access keeps a single web access row for it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unit_web_access WHERE unit_id=?", unit.unit_id), 1u);

    // A record without web access leaves the stored row alone.
    loaded.web_access.reset();
    loaded.store(tx());
    EXPECT_EQ(Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id).web_access, web_access);

    // set_placement_tags writes both masks, required 0x101 and desired 0x8000, straight to the
    // unit's row.
    Unit::set_placement_tags(tx(), unit.unit_id, 0x101, 0x8000);
    const auto tagged = Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id);
    EXPECT_EQ(tagged.required_placement_tags, 0x101u);
    EXPECT_EQ(tagged.desired_placement_tags, 0x8000u);
}

// A name of 129 characters or a run_as of 33 makes store_as_new throw, while 128 and 32 are stored
// whole.
TEST_F(UnitRecordTest, TextsLongerThanTheirColumnsAreRefusedNotCut) {
    const auto project = add_tenant("acme");
    struct Case {
        const char* what;
        Unit unit;
    };
    Unit base;
    base.unit_uuid = "u";
    base.unit_type = 1;
    base.unit_name = "n";
    base.project_id = project.project_id;
    Unit long_name = base;
    long_name.unit_name = std::string(129, 'n');
    Unit long_run_as = base;
    long_run_as.run_as = std::string(33, 'r');
    // Each case starts from the same base, so only its one overlong field differs.
    for (auto c : {Case{"unit_name", long_name}, Case{"run_as", long_run_as}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of([&] { c.unit.store_as_new(tx()); }), "Failed to store new Unit");
    }
    // The columns' own lengths are accepted.
    Unit full = base;
    full.unit_name = std::string(128, 'n');
    full.run_as = std::string(32, 'r');
    full.store_as_new(tx());
    EXPECT_EQ(Unit::get_by_unit_uuid(tx(), "u", project.project_id).unit_name, std::string(128, 'n'));
}

TEST_F(UnitRecordTest, FullJsonCarriesTheNewestVersionAndTheWebAccessKey) {
    const auto project = add_tenant("acme");
    auto unit = add_unit(project, 4);
    // With its version rows deleted the unit still loads, and the full JSON then reports version
    // 0, no tags and not frozen.
    tx().exec("DELETE FROM unit_versions WHERE unit_id=?", unit.unit_id);
    unit = Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id);

    // The description "a test unit", one node, scaling on and a cluster count of 2 come from
    // add_unit, while run_as and web access come back null.
    auto json = unit.to_full_json(tx());
    EXPECT_EQ(json, nlohmann::json::parse(fmt::format(R"({{"unit_uuid": "{}", "unit_type": 4, "unit_name": "app",
        "unit_descr": "a test unit", "project_id": {}, "run_as": null, "node_cnt": 1, "scale": true,
        "cluster_cnt": 2, "web_access": null, "required_placement_tags": 0, "desired_placement_tags": 0,
        "version": 0, "version_tags": 0, "frozen": false}})",
                                                      unit.unit_uuid, project.project_id)));

    // Building on 0 stores version 1, and building on 1 stores version 2 with mask 0x31. Version 2
    // is therefore the newest, and the JSON shows its whole 0x31.
    add_version(unit, 0);
    add_version(unit, 1, 0x31);
    // A stored frozen value other than 1 is not frozen.
    tx().exec("UPDATE unit_versions SET frozen=2 WHERE unit_id=? AND version=2", unit.unit_id);
    UnitWebAccess{.unit_id = unit.unit_id,
                  .hostname = "h",
                  .hostname_exclude = std::nullopt,
                  .ssl_cert = "C",
                  .ssl_key = "K",
                  .node_balancing = false,
                  .allow_http = false,
                  .internal_port = 0}
        .set(tx());
    // The unit is reloaded so the record picks up the web access row set just above.
    unit = Unit::get_by_unit_uuid(tx(), unit.unit_uuid, project.project_id);
    json = unit.to_full_json(tx());
    EXPECT_EQ(json["version"], 2);
    EXPECT_EQ(json["version_tags"], 0x31);
    EXPECT_EQ(json["frozen"], false);
    EXPECT_EQ(json["web_access"]["ssl_key"], "K");

    // The same record, not reloaded, now reports frozen, which shows that to_full_json reads the
    // version row on each call.
    tx().exec("UPDATE unit_versions SET frozen=1 WHERE unit_id=? AND version=2", unit.unit_id);
    EXPECT_EQ(unit.to_full_json(tx())["frozen"], true);

    // The debug form shows that a key is stored, never the key.
    EXPECT_THAT(unit.to_debug_string(), ::testing::HasSubstr("ssl_key: Some(\"***\")"));
    EXPECT_THAT(unit.to_debug_string(), ::testing::Not(::testing::HasSubstr("\"K\"")));
}

TEST_F(UnitRecordTest, FrozenCheckLooksAtTheAddressedVersion) {
    const auto project = add_tenant("acme");
    const auto unit = add_unit(project, 1);
    add_version(unit, 1);
    tx().exec("UPDATE unit_versions SET frozen=1 WHERE unit_id=? AND version=1", unit.unit_id);
    constexpr const char* FROZEN = "Unit version is frozen; create a new version to modify";

    // Version 1 was frozen in the table, so naming it throws even though a newer version exists.
    EXPECT_EQ(error_of([&] { Unit::assert_not_frozen(tx(), unit.unit_id, 1); }), FROZEN);
    // Without a version number the newest, 2, is checked, and it is not frozen.
    EXPECT_NO_THROW(Unit::assert_not_frozen(tx(), unit.unit_id, std::nullopt));
    // Version 9 does not exist for the unit, and that call passes.
    EXPECT_NO_THROW(Unit::assert_not_frozen(tx(), unit.unit_id, 9));
    tx().exec("UPDATE unit_versions SET frozen=2 WHERE unit_id=? AND version=2", unit.unit_id);
    EXPECT_NO_THROW(Unit::assert_not_frozen(tx(), unit.unit_id, std::nullopt));
    tx().exec("UPDATE unit_versions SET frozen=1 WHERE unit_id=? AND version=2", unit.unit_id);
    EXPECT_EQ(error_of([&] { Unit::assert_not_frozen(tx(), unit.unit_id, std::nullopt); }), FROZEN);
    // None of these checks writes a log line, whether it passes or throws.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(UnitRecordTest, CountIsLimitedToTheCallersEntity) {
    const auto acme = add_entity("acme");
    const auto first = add_project(acme, "first");
    const auto second = add_project(acme, "second");
    const auto empty = add_project(acme, "empty");
    const auto globex = add_project(add_entity("globex"), "globex");
    add_unit(first, 1);
    add_unit(first, 3);
    add_unit(second, 4);
    add_unit(globex, 1);

    // "all" sums the entity's projects, 2 units in first plus 1 in second, and leaves out the
    // other entity's unit, giving 3.
    EXPECT_EQ(Unit::get_units_count_by_project_uuid(tx(), acme.entity_id, "all"), 3u);
    EXPECT_EQ(Unit::get_units_count_by_project_uuid(tx(), acme.entity_id, first.project_uuid), 2u);
    EXPECT_EQ(Unit::get_units_count_by_project_uuid(tx(), acme.entity_id, empty.project_uuid), 0u);
    // Another entity's project, and any scope other than exactly lowercase "all" (capitalised,
    // with a leading space, or empty), are refused with "No project".
    for (const std::string& scope : {globex.project_uuid, std::string("All"), std::string(" all"), std::string("")}) {
        SCOPED_TRACE(scope);
        EXPECT_EQ(error_of([&] { Unit::get_units_count_by_project_uuid(tx(), acme.entity_id, scope); }), "No project");
    }
}

}  // namespace
}  // namespace jix::testing
