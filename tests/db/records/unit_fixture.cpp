/*
 * Seeds units, versions and container registries for UnitTest and reads back what was stored.
 * add_unit stores a unit and then its first version, whose type-specific details come from
 * version_details; a container unit gets a new registry unless one is passed. add_version stores a
 * further version with the same details, reusing the registry of the newest container version.
 * stored_versions and variables return rows in a fixed order so tests can compare whole vectors.
 */
#include "tests/db/records/unit_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/util/random.hpp"

namespace jix::testing {

ContainerRegistry add_test_registry(db::Tx& tx, std::uint64_t project_id, std::string_view name, bool active) {
    ContainerRegistry registry{
        .container_registry_name = std::string(name),
        .container_registry_id = 0,
        .container_registry_uuid = random::uuid_v4(),
        .url = fmt::format("https://{}.example.com", name),
        .project_id = project_id,
        .user = "puller",
        .passwd = "registry secret",
        .method = "basic",
        .is_active = active,
    };
    registry.store_as_new(tx);
    // The id is taken from the last insert on the connection, so no other insert may run between
    // these two lines.
    registry.container_registry_id = tx.last_insert_id();
    return registry;
}

ContainerRegistry UnitTest::add_registry(const Project& project, std::string_view name, bool active) {
    return add_test_registry(tx(), project.project_id, name, active);
}

// Type 1 gets a command, type 2 a container image with the given registry, and type 3 a VM image.
// Any other type yields a version without details.
UnitVersion UnitTest::version_details(std::uint64_t unit_type, std::uint64_t registry_id) {
    UnitVersion v;
    switch (unit_type) {
        case 1:
            v.cmd = UnitVersionCmd{.cmd = "run.sh --serve"};
            break;
        case 2:
            v.container = UnitVersionContainer{.image = "team/app:beta",
                                               .mount_persistent = std::nullopt,
                                               .mount_shared = std::nullopt,
                                               .container_registry_id = registry_id,
                                               .provision_mode = 1};
            break;
        case 3:
            v.vm = UnitVersionVM{.image = "https://images.example.com/vm.qcow2",
                                 .sha256sum = std::string(64, 'a'),
                                 .memory_gb = 4,
                                 .vcpus = 2,
                                 .upgrade_strategy = 0};
            break;
        default:
            break;
    }
    return v;
}

Unit UnitTest::add_unit(const Project& project, std::uint64_t unit_type, std::string_view name,
                        std::uint64_t registry_id) {
    // A registry_id of 0 means none was passed; the new registry is named from seq_, e.g.
    // "registry1".
    if (unit_type == 2 && registry_id == 0) {
        registry_id = add_registry(project, fmt::format("registry{}", ++seq_)).container_registry_id;
    }
    Unit unit;
    unit.unit_uuid = random::uuid_v4();
    unit.unit_type = unit_type;
    unit.unit_name = std::string(name);
    unit.unit_descr = "a test unit";
    unit.project_id = project.project_id;
    unit.node_cnt = 1;
    unit.scale = true;
    unit.cluster_cnt = 2;
    unit.store_as_new(tx());
    auto v = version_details(unit_type, registry_id);
    // The version uses the id the unit received when it was stored.
    v.unit_id = unit.unit_id;
    v.store_as_new(tx());
    return unit;
}

UnitVersion UnitTest::add_version(const Unit& unit, std::uint64_t builds_on, std::uint64_t version_tags, bool frozen) {
    std::uint64_t registry_id = 0;
    // A new container version keeps the registry of the unit's newest version.
    if (unit.unit_type == 2) {
        registry_id = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2).container->container_registry_id;
    }
    auto v = version_details(unit.unit_type, registry_id);
    v.unit_id = unit.unit_id;
    // builds_on is passed in the version field. In the edit tests, add_version(unit, 1) results in
    // a row with version 2.
    v.version = builds_on;
    v.version_tags = version_tags;
    v.frozen = frozen;
    v.store_as_new(tx());
    return v;
}

std::vector<StoredVersion> UnitTest::stored_versions(std::uint64_t unit_id) {
    std::vector<StoredVersion> out;
    for (const auto& row : tx().query(
             "SELECT version, version_tags, frozen FROM unit_versions WHERE unit_id=? ORDER BY version", unit_id)) {
        // value() expects all three columns to be non-null.
        out.push_back({row.get_u64(0).value(), row.get_u64(1).value(), row.get_u64(2).value()});
    }
    return out;
}

std::vector<std::string> UnitTest::variables(std::uint64_t unit_version_id) {
    std::vector<std::string> out;
    for (const auto& variable : UnitEnvVariables::get_by_unit_version_id(tx(), unit_version_id)) {
        out.push_back(variable.variable_name + "=" + variable.variable_value);
    }
    // Sorting removes any dependence on the order the rows are read.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace jix::testing
