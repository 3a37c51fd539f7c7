// The fixture of the unit record tests: the cluster fixture plus helpers that create container registries and
// units with their first version, as the creating methods do, and read rows the records do not expose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/records/container_registry.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_version.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {

// A registry of the project with this name, URL "https://<name>.example.com", user "puller", password "registry
// secret" and method "basic", stored through ContainerRegistry::store_as_new and read back with its id.
ContainerRegistry add_test_registry(db::Tx& tx, std::uint64_t project_id, std::string_view name, bool active = true);

// A version as its row holds it: number, tag mask in full, frozen value.
struct StoredVersion {
    std::uint64_t version = 0;
    std::uint64_t version_tags = 0;
    std::uint64_t frozen = 0;
    bool operator==(const StoredVersion&) const = default;
};

class UnitTest : public ClusterTest {
protected:
    // add_test_registry on the test's transaction.
    ContainerRegistry add_registry(const Project& project, std::string_view name, bool active = true);

    // The details a new version of a unit of `unit_type` gets here: the command "run.sh --serve"; the image
    // "team/app:beta" of registry `registry_id` with provision mode 1 and no mounts; the image
    // "https://images.example.com/vm.qcow2" with 4 GB, 2 vCPUs and a hash of 64 'a'; none for any other type.
    static UnitVersion version_details(std::uint64_t unit_type, std::uint64_t registry_id = 0);
    // A unit of `project` and its version 1 with version_details, stored through the records. A container unit
    // gets a new active registry of the project unless `registry_id` names one.
    Unit add_unit(const Project& project, std::uint64_t unit_type, std::string_view name = "app",
                  std::uint64_t registry_id = 0);
    // Stores the next version of the unit after `builds_on`, with the details of its type, the tag mask and the
    // frozen flag given; returns it as stored.
    UnitVersion add_version(const Unit& unit, std::uint64_t builds_on, std::uint64_t version_tags = 0,
                            bool frozen = false);

    // The unit's versions as stored, lowest number first.
    std::vector<StoredVersion> stored_versions(std::uint64_t unit_id);
    // The version's variables as "name=value", sorted byte by byte.
    std::vector<std::string> variables(std::uint64_t unit_version_id);

private:
    int seq_ = 0;
};

}  // namespace jix::testing
