/*
 * Loads, stores and edits units and their versions inside the caller's transaction. Rows are
 * mapped by unit_of, then given their web access through UnitWebAccess; a lookup by UUID is always
 * limited to one project. The three update_* edits follow one sequence: find the unit by UUID,
 * check its type (1 for update_cmd, 2 for update_container, 3 for update_vm), lock the unit and
 * test the frozen flag in assert_not_frozen, reload the version with load_version, change it in
 * place, then apply the env set and unset lists. The lookups and stores log a database failure and
 * replace it with a fixed Error message.
 */
#include "jixshared/records/unit.hpp"

#include <fmt/format.h>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/container_registry.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"

namespace jix {
namespace {

// A unit from a row of unit_id, unit_uuid, type, unit_name, unit_descr, project_id, run_as, node_cnt, scale,
// cluster_cnt, required_placement_tags, desired_placement_tags; without its web access.
Unit unit_of(const db::Row& row) {
    // Columns are read by position, so every SELECT in this file must keep this order. A NULL
    // becomes zero, empty or false, except run_as, which stays optional.
    return Unit{
        .unit_id = row.get_u64(0).value_or(0),
        .unit_uuid = row.get_string(1).value_or(""),
        .unit_type = row.get_u64(2).value_or(0),
        .unit_name = row.get_string(3).value_or(""),
        .unit_descr = row.get_string(4).value_or(""),
        .project_id = row.get_u64(5).value_or(0),
        .run_as = row.get_string(6),
        .node_cnt = row.get_u64(7).value_or(0),
        .scale = row.get_bool(8).value_or(false),
        .cluster_cnt = row.get_u64(9).value_or(0),
        .web_access = std::nullopt,
        // Signed INT columns holding bit masks.
        .required_placement_tags = static_cast<std::uint32_t>(row.get_i64(10).value_or(0)),
        .desired_placement_tags = static_cast<std::uint32_t>(row.get_i64(11).value_or(0)),
    };
}

// The version an edit addresses (the one numbered `version`, or the newest) with its detail, as committed now: the
// edit changes only what it was asked to and writes the rest back as it found it, so what it found must be current
// and stay so until it commits.
UnitVersion load_version(db::Tx& tx, const Unit& unit, std::optional<std::uint64_t> version) {
    return version ? UnitVersion::get_by_unit_id_and_version(tx, unit.unit_id, *version, unit.unit_type,
                                                             db::Read::for_update)
                   : UnitVersion::get_newest_by_unit_id(tx, unit.unit_id, unit.unit_type, db::Read::for_update);
}

// `image` with its tag replaced by `tag`, or with ":" and `tag` appended when it has none. A tag is the text after
// the last ':' when that ':' follows the last '/'; an earlier ':' belongs to a registry host and port.
std::string image_with_tag(const std::string& image, const std::string& tag) {
    // Example: for "registry:5000/app:1.2" with tag "2.0", the last ':' follows the last '/',
    // giving "registry:5000/app:2.0". For "registry:5000/app", the ':' comes before the '/', so
    // ":2.0" is appended.
    const auto colon = image.rfind(':');
    const auto slash = image.rfind('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
        return image.substr(0, colon) + ":" + tag;
    }
    return image + ":" + tag;
}

}  // namespace

Unit Unit::get_by_unit_uuid(db::Tx& tx, std::string_view unit_uuid, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        // Both UUID and project must match, so a unit of another project is reported as "No Such
        // Unit" like an unknown one.
        rows = tx.query(
            "SELECT unit_id, unit_uuid, type, unit_name, unit_descr, project_id, run_as, node_cnt, scale, cluster_cnt, "
            "required_placement_tags, desired_placement_tags FROM units WHERE unit_uuid=? AND project_id=?",
            unit_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to get unit");
    }
    // The UUID has no unique key: two rows of one UUID are as unusable as none.
    if (rows.size() != 1) {
        JIX_LOG("Unit::get_by_* got no records");
        throw Error("No Such Unit");
    }
    auto unit = unit_of(rows.front());
    // One further query per unit loads its web access.
    unit.web_access = UnitWebAccess::get_by_unit_id(tx, unit.unit_id);
    return unit;
}

std::vector<Unit> Unit::get_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT unit_id, unit_uuid, type, unit_name, unit_descr, project_id, run_as, node_cnt, scale, cluster_cnt, "
            "required_placement_tags, desired_placement_tags FROM units WHERE project_id=?",
            project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to get units");
    }
    std::vector<Unit> units;
    units.reserve(rows.size());
    for (const auto& row : rows) {
        auto unit = unit_of(row);
        // One web-access lookup per unit, so listing N units runs N+1 queries.
        unit.web_access = UnitWebAccess::get_by_unit_id(tx, unit.unit_id);
        units.push_back(std::move(unit));
    }
    return units;
}

void Unit::store_as_new(db::Tx& tx) {
    try {
        tx.exec(
            "INSERT INTO units (unit_uuid, unit_name, unit_descr, type, run_as, node_cnt, scale, cluster_cnt, "
            "project_id, required_placement_tags, desired_placement_tags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0)",
            unit_uuid, unit_name, unit_descr, unit_type, run_as, node_cnt, scale, cluster_cnt, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to store new Unit");
    }
    // Read right after the INSERT in the same transaction. A 0 means no id was generated and is
    // treated as a failed store.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        JIX_LOG("Unable to get insert_id: {}", id);
        throw Error("Failed to store new Unit");
    }
    // The fields are updated only after the row exists, and the tags are set to 0 to match the
    // literal zeros the INSERT wrote instead of the object's values.
    unit_id = id;
    required_placement_tags = 0;
    desired_placement_tags = 0;
}

void Unit::store(db::Tx& tx) const {
    try {
        // unit_uuid, type, project_id and the placement tags are not written here; the tags change
        // only through set_placement_tags.
        tx.exec(
            "UPDATE units SET unit_name=?, unit_descr=?, run_as=?, node_cnt=?, scale=?, cluster_cnt=? WHERE "
            "unit_id=?",
            unit_name, unit_descr, run_as, node_cnt, scale, cluster_cnt, unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to store Unit");
    }
    // Web access is written after the unit row, and only when it was loaded; without it, the
    // unit's web-access rows are left as they are.
    if (web_access) web_access->update(tx);
}

void Unit::set_placement_tags(db::Tx& tx, std::uint64_t unit_id, std::uint64_t required_placement_tags,
                              std::uint64_t desired_placement_tags) {
    try {
        // Bound as unsigned values into the columns that unit_of reads back with get_i64 and a
        // cast to uint32.
        tx.exec("UPDATE units SET required_placement_tags=?, desired_placement_tags=? WHERE unit_id=?",
                required_placement_tags, desired_placement_tags, unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unit::set_placement_tags failed unit_id={} req={} des={}: {}", unit_id, required_placement_tags,
                desired_placement_tags, e.what());
        throw Error("Failed to set unit placement tags");
    }
}

std::uint64_t Unit::get_units_count_by_project_uuid(db::Tx& tx, std::uint64_t entity_id, std::string_view scope) {
    std::optional<db::Row> row;
    // The literal scope "all" counts the units of every project of the entity. Any other text is
    // taken as a project UUID and resolved within the entity before counting.
    if (scope == "all") {
        row = tx.query_first(
            "SELECT COUNT(*) FROM units u JOIN projects p ON u.project_id = p.project_id WHERE p.entity_id=?",
            entity_id);
    } else {
        const auto project_id = Project::get_id_by_uuid_in_entity(tx, scope, entity_id);
        row = tx.query_first("SELECT COUNT(*) FROM units WHERE project_id=?", project_id);
    }
    // The 0 fallbacks cover a missing row or a NULL count.
    return row ? row->get_u64(0).value_or(0) : 0;
}

void Unit::assert_not_frozen(db::Tx& tx, std::uint64_t unit_id, std::optional<std::uint64_t> version) {
    // Under the unit's lock, which the freeze takes too, on every node: an edit either commits before the freeze or
    // sees the flag set. The edit then reads the version it changes under the same lock (load_version).
    UnitVersion::lock_versions_of_unit(tx, unit_id);
    // Without a version, the highest-numbered version is checked. FOR UPDATE also locks the row it
    // reads.
    const auto row =
        version
            ? tx.query_first("SELECT frozen FROM unit_versions WHERE unit_id = ? AND version = ? LIMIT 1 FOR UPDATE",
                             unit_id, *version)
            : tx.query_first(
                  "SELECT frozen FROM unit_versions WHERE unit_id = ? ORDER BY version DESC "
                  "LIMIT 1 FOR UPDATE",
                  unit_id);
    // Only a stored value of exactly 1 counts as frozen; when no version row is found, the check
    // passes.
    if (row && row->get_u64(0).value_or(0) == 1) throw Error("Unit version is frozen; create a new version to modify");
}

nlohmann::json Unit::to_full_json(db::Tx& tx) const {
    // Reads without locking. A unit with no versions shows version 0, version_tags 0 and frozen
    // false.
    const auto newest = tx.query_first(
        "SELECT version_tags, frozen, version FROM unit_versions WHERE unit_id = ? ORDER BY version DESC LIMIT 1",
        unit_id);
    // unit_id is left out of the JSON. The last three fields always describe the newest version.
    return {
        {"unit_uuid", unit_uuid},
        {"unit_type", unit_type},
        {"unit_name", unit_name},
        {"unit_descr", unit_descr},
        {"project_id", project_id},
        {"run_as", run_as ? nlohmann::json(*run_as) : nlohmann::json(nullptr)},
        {"node_cnt", node_cnt},
        {"scale", scale},
        {"cluster_cnt", cluster_cnt},
        {"web_access", web_access ? web_access->to_json() : nlohmann::json(nullptr)},
        {"required_placement_tags", required_placement_tags},
        {"desired_placement_tags", desired_placement_tags},
        {"version", newest ? newest->get_u64(2).value_or(0) : 0},
        {"version_tags", newest ? newest->get_u64(0).value_or(0) : 0},
        {"frozen", newest && newest->get_u64(1).value_or(0) == 1},
    };
}

std::string Unit::to_debug_string() const {
    // Doubled braces print literal braces. Texts are quoted, and web_access prints as Some(...) or
    // None.
    return fmt::format(
        "Unit {{ unit_id: {}, unit_uuid: {}, unit_type: {}, unit_name: {}, unit_descr: {}, project_id: {}, run_as: "
        "{}, node_cnt: {}, scale: {}, cluster_cnt: {}, web_access: {}, required_placement_tags: {}, "
        "desired_placement_tags: {} }}",
        unit_id, jix::quoted(unit_uuid), unit_type, jix::quoted(unit_name), jix::quoted(unit_descr), project_id,
        jix::optional_quoted(run_as), node_cnt, scale, cluster_cnt,
        web_access ? "Some(" + web_access->to_debug_string() + ")" : std::string("None"), required_placement_tags,
        desired_placement_tags);
}

std::uint64_t Unit::update_cmd(db::Tx& tx, std::uint64_t project_id, std::string_view unit_uuid,
                               std::optional<std::uint64_t> version, const std::string& cmd,
                               const std::vector<UnitEnvVariables>& set, const std::vector<std::string>& unset) {
    const auto unit = get_by_unit_uuid(tx, unit_uuid, project_id);
    // Only type 1 is accepted; any other type is logged with the unit id and rejected before
    // anything is locked.
    if (unit.unit_type != 1) {
        JIX_LOG("Unit {} found, but of type {}", unit.unit_id, unit.unit_type);
        throw Error("Invalid Unit");
    }
    // Order matters: the freeze check takes the unit's lock before the version is read, so a
    // concurrent freeze cannot slip in between the check and this transaction's commit.
    assert_not_frozen(tx, unit.unit_id, version);
    auto v = load_version(tx, unit, version);

    // A version without command data compares as the empty string, so an empty cmd with no env
    // changes counts as no change.
    const std::string current = v.cmd ? v.cmd->cmd : std::string();
    // With nothing to change, the version number is returned without any write, so an unchanged
    // edit is not an error here, unlike in update_container.
    if (cmd == current && set.empty() && unset.empty()) return v.version;

    if (v.cmd) {
        v.cmd->cmd = cmd;
        v.update_in_place(tx);
    } else if (cmd != current) {
        // An update alone would match no row and store nothing while reporting success.
        UnitVersionCmd{.cmd = cmd}.store(tx, v.unit_version_id);
    }
    // Env changes are applied even when cmd stayed the same, as long as set or unset is non-empty.
    UnitEnvVariables::update_env_variables(tx, v.unit_version_id, set, unset);
    return v.version;
}

std::uint64_t Unit::update_container(db::Tx& tx, std::uint64_t project_id, std::string_view unit_uuid,
                                     std::optional<std::uint64_t> version, const ContainerEdit& edit,
                                     const std::vector<UnitEnvVariables>& set, const std::vector<std::string>& unset) {
    const auto unit = get_by_unit_uuid(tx, unit_uuid, project_id);
    // Unlike update_cmd and update_vm, a type mismatch here throws without a task-log line.
    if (unit.unit_type != 2) throw Error("Invalid unit type for container update");
    assert_not_frozen(tx, unit.unit_id, version);
    auto v = load_version(tx, unit, version);
    if (!v.container) throw Error("No existing container data");

    auto& container = *v.container;
    bool changed = false;
    // The registry is looked up within the caller's project; only its id is stored on the
    // container.
    if (edit.container_registry_uuid) {
        const auto registry =
            ContainerRegistry::get_by_container_registry_uuid(tx, *edit.container_registry_uuid, project_id);
        if (registry.container_registry_id != container.container_registry_id) {
            container.container_registry_id = registry.container_registry_id;
            changed = true;
        }
    }
    // full_image takes precedence when both are given. version_tag alone keeps the current image
    // and replaces its tag through image_with_tag.
    if (edit.full_image) {
        if (*edit.full_image != container.image) {
            container.image = *edit.full_image;
            changed = true;
        }
    } else if (edit.version_tag) {
        auto image = image_with_tag(container.image, *edit.version_tag);
        if (image != container.image) {
            container.image = std::move(image);
            changed = true;
        }
    }
    // provision_mode and the two mount flags are always part of the edit and are compared
    // directly, so passing the current values leaves them unchanged.
    if (edit.provision_mode != container.provision_mode) {
        container.provision_mode = edit.provision_mode;
        changed = true;
    }
    if (edit.mount_persistent != container.mount_persistent) {
        container.mount_persistent = edit.mount_persistent;
        changed = true;
    }
    if (edit.mount_shared != container.mount_shared) {
        container.mount_shared = edit.mount_shared;
        changed = true;
    }
    // An edit that changes no container field throws even when set or unset hold env changes, and
    // those changes are then not applied.
    if (!changed) {
        JIX_LOG("No container fields were updated");
        throw Error("No container fields were updated");
    }
    v.update_in_place(tx);
    UnitEnvVariables::update_env_variables(tx, v.unit_version_id, set, unset);
    return v.version;
}

std::uint64_t Unit::update_vm(db::Tx& tx, std::uint64_t project_id, std::string_view unit_uuid,
                              std::optional<std::uint64_t> version, const std::string& image, std::uint64_t memory_gb,
                              std::uint64_t vcpus, const std::string& sha256sum,
                              const std::vector<UnitEnvVariables>& set, const std::vector<std::string>& unset) {
    const auto unit = get_by_unit_uuid(tx, unit_uuid, project_id);
    if (unit.unit_type != 3) {
        JIX_LOG("Unit {} found, but of type {}", unit.unit_id, unit.unit_type);
        throw Error("Invalid Unit");
    }
    assert_not_frozen(tx, unit.unit_id, version);
    auto v = load_version(tx, unit, version);
    // A type-3 unit whose version has no VM data is rejected; no VM data is created for it.
    if (!v.vm) {
        JIX_LOG("Latest UnitVersion has no virtual machine data");
        throw Error("Invalid UnitVersionVM");
    }
    auto& vm = *v.vm;
    // Each of the four fields is compared. Any difference, or any env change, rewrites all four
    // fields from the arguments.
    if (image == vm.image && memory_gb == vm.memory_gb && vcpus == vm.vcpus && vm.sha256sum == sha256sum &&
        set.empty() && unset.empty()) {
        return v.version;
    }
    vm.image = image;
    vm.memory_gb = memory_gb;
    vm.vcpus = vcpus;
    vm.sha256sum = sha256sum;
    v.update_in_place(tx);
    // The env changes go to the same unit_version_id that the VM fields were just written to.
    UnitEnvVariables::update_env_variables(tx, v.unit_version_id, set, unset);
    return v.version;
}

}  // namespace jix
