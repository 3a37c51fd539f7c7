// The units of a project (table `units`): what the clusters deploy, a command (type 1), a container (2) or a
// virtual machine (3), with the counts of instances, a run-as user, a scale flag, two placement tag masks and an
// optional web access. The deployable content lives in numbered versions (unit_version.hpp). Units are inserted and
// updated, never deleted.
//
// Scoping, which handlers rely on:
//   get_by_unit_uuid, the three edits       the caller's current project in the same statement: another project's
//                                           unit reads exactly like an unknown one ("No Such Unit")
//   get_by_project_id                       the given project
//   get_units_count_by_project_uuid         the caller's entity: "all" counts its projects, a project UUID must be
//                                           one of its projects ("No project" otherwise)
//   by unit_id                              none: the id comes from a scoped lookup
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_web_access.hpp"

namespace jix {

// What an in-place edit of a container version asks for (Unit::update_container).
struct ContainerEdit {
    // A new tag for the current image; ignored when full_image is given.
    std::optional<std::string> version_tag;
    // A new complete image reference.
    std::optional<std::string> full_image;
    std::uint8_t provision_mode = 0;
    // The new mounts; an absent one clears the stored mount.
    std::optional<std::string> mount_persistent;
    std::optional<std::string> mount_shared;
    // An active registry of the caller's project to use from now on; absent keeps the stored registry.
    std::optional<std::string> container_registry_uuid;
};

struct Unit {
    // 0 until store_as_new has inserted the row.
    std::uint64_t unit_id = 0;
    std::string unit_uuid;
    // 1 command, 2 container, 3 virtual machine; any other number is stored as given.
    std::uint64_t unit_type = 0;
    // Texts stored as sent; a text longer than its column (unit_name 128, unit_descr 1024, run_as 32 bytes) is
    // refused by the database, never cut short.
    std::string unit_name;
    std::string unit_descr;
    std::uint64_t project_id = 0;
    std::optional<std::string> run_as;
    std::uint64_t node_cnt = 0;
    bool scale = false;
    std::uint64_t cluster_cnt = 0;
    // Not a column: the unit's row of `unit_web_access`, loaded with the unit.
    std::optional<UnitWebAccess> web_access;
    // Placement tag masks; a new unit starts with both 0.
    std::uint64_t required_placement_tags = 0;
    std::uint64_t desired_placement_tags = 0;

    bool operator==(const Unit&) const = default;

    // The unit with this UUID in the project, with its web access. Throws "No Such Unit" unless exactly one row
    // matches, "Failed to get unit" when the database fails (one task-log line either way), or the web access
    // read's error.
    static Unit get_by_unit_uuid(db::Tx& tx, std::string_view unit_uuid, std::uint64_t project_id);
    // The project's units, each with its web access, in the order the database returns them. Throws "Failed to get
    // units" (one task-log line) or the first web access read's error.
    static std::vector<Unit> get_by_project_id(db::Tx& tx, std::uint64_t project_id);
    // Inserts the unit with both placement masks 0 and writes the new id into unit_id. Its versions are stored
    // separately. Throws "Failed to store new Unit" (one task-log line).
    void store_as_new(db::Tx& tx);
    // Rewrites name, description, run_as, node_cnt, scale and cluster_cnt by unit_id, then, when the record carries
    // a web access, replaces the unit's web access row with it (a record without one leaves the row alone). Throws
    // "Failed to store Unit" (one task-log line) or the web access update's error.
    void store(db::Tx& tx) const;
    // Throws "Failed to set unit placement tags" (one task-log line).
    static void set_placement_tags(db::Tx& tx, std::uint64_t unit_id, std::uint64_t required_placement_tags,
                                   std::uint64_t desired_placement_tags);

    // `scope` exactly "all": the units of every project of the entity. Any other text is a project UUID that must
    // belong to the entity (Project::get_id_by_uuid_in_entity: "No project" for an unknown UUID and another
    // entity's project alike). A database failure while counting is passed on as the client's DbError.
    static std::uint64_t get_units_count_by_project_uuid(db::Tx& tx, std::uint64_t entity_id, std::string_view scope);
    // Takes the unit's lock (UnitVersion::lock_versions_of_unit, whose failure it throws), then throws "Unit version
    // is frozen; create a new version to modify" when the unit's version numbered `version` (the newest without a
    // number) is stored as frozen (exactly 1), as committed now; the version's row stays locked until the transaction
    // ends. No such version passes. A database failure of the read is passed on as the client's DbError.
    static void assert_not_frozen(db::Tx& tx, std::uint64_t unit_id, std::optional<std::uint64_t> version);

    // The unit's fields, "web_access" in UnitWebAccess::to_json form (private key included: this is the cluster's
    // form) or null, and "version", "version_tags" (the stored mask in full) and "frozen" of the newest version (0,
    // 0 and false without a version). A database failure is passed on as the client's DbError.
    nlohmann::json to_full_json(db::Tx& tx) const;
    // "Unit { unit_id: 1, unit_uuid: \"...\", ... }" with every field in declaration order; the web access as
    // UnitWebAccess::to_debug_string shows it (no private key).
    std::string to_debug_string() const;

    // The in-place edits of one version of a unit of the project: the version numbered `version`, or the newest.
    // Each loads the unit (get_by_unit_uuid's errors), checks its type, refuses a frozen version
    // (assert_not_frozen), loads the version with its detail as committed now (UnitVersion's "No Such UnitVersion";
    // the rows stay locked, so no concurrent edit is written over), rewrites the version's detail
    // row and applies the variable changes (UnitEnvVariables::update_env_variables). The version's number, tags and
    // frozen flag stay; the edited version's number is returned. None of them checks the values themselves.
    //
    // A command unit's command. Throws "Invalid Unit" (one task-log line) for another type. The same command
    // without variable changes writes nothing. A version without a command row gets one when the command changes.
    static std::uint64_t update_cmd(db::Tx& tx, std::uint64_t project_id, std::string_view unit_uuid,
                                    std::optional<std::uint64_t> version, const std::string& cmd,
                                    const std::vector<UnitEnvVariables>& set, const std::vector<std::string>& unset);
    // A container unit's image, registry, provision mode and mounts. Throws "Invalid unit type for container update"
    // (not logged) for another type, "No existing container data" (not logged) for a version without container
    // details, "Failed to get container registry" for a registry that is not an active one of the project, and "No
    // container fields were updated" (one task-log line) when the details would stay as they are, whatever the
    // variable changes.
    static std::uint64_t update_container(db::Tx& tx, std::uint64_t project_id, std::string_view unit_uuid,
                                          std::optional<std::uint64_t> version, const ContainerEdit& edit,
                                          const std::vector<UnitEnvVariables>& set,
                                          const std::vector<std::string>& unset);
    // A VM unit's image, memory, vCPUs and hash. Throws "Invalid Unit" (one task-log line) for another type and
    // "Invalid UnitVersionVM" (one task-log line) for a version without VM details. The same values without
    // variable changes write nothing.
    static std::uint64_t update_vm(db::Tx& tx, std::uint64_t project_id, std::string_view unit_uuid,
                                   std::optional<std::uint64_t> version, const std::string& image,
                                   std::uint64_t memory_gb, std::uint64_t vcpus, const std::string& sha256sum,
                                   const std::vector<UnitEnvVariables>& set, const std::vector<std::string>& unset);
};

}  // namespace jix
