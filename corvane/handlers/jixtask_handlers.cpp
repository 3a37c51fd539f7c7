/*
 * Builds the unit manifest a cluster's node agent fetches. get_cluster_units marks the cluster as
 * seen, asks compute_cluster_units_manifest for the documents and adds whether a reboot is due.
 * The manifest joins data in order: the profiles assigned to this cluster, their workloads, the
 * project's units linked to those workloads, then each unit version whose tags overlap the
 * assignment's tag. One row per match is sorted by sort_rows, sized by counts_of and turned into a
 * document. Versions the agent lists in `known_units`, keyed by unit_version_key, skip the
 * database reads for details, environment, ports and web access.
 */
#include "corvane/handlers/jixtask_handlers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/records/container_registry.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit2workload.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/records/unit_version_cmd.hpp"
#include "jixshared/records/unit_version_container.hpp"
#include "jixshared/records/unit_version_port.hpp"
#include "jixshared/records/unit_version_vm.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using nlohmann::json;

namespace {

// The first assignment of a profile to the cluster, with the profile's name.
struct Assignment {
    // A bit mask; a unit version is sent only when its version_tags share at least one bit with
    // it.
    std::uint64_t version_tag = 0;
    std::uint64_t priority = 0;
    double cluster_scale = 0;
    double node_scale = 0;
    std::string profile_name{};
};

// An absent text becomes JSON null, not an empty string.
json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// No ports gives null rather than an empty array. Otherwise there is one object per port, in the
// order given.
json ports_to_manifest_json(const std::vector<jix::UnitVersionPort>& ports) {
    if (ports.empty()) return nullptr;
    auto list = json::array();
    for (const auto& port : ports) {
        list.push_back({
            {"internal_port", port.internal_port},
            {"protocol", jix::to_string(port.protocol)},
            {"external_base_port", port.external_base_port},
            {"stride", port.stride},
        });
    }
    return list;
}

}  // namespace

// Returns null when the version has no container row, or when its registry is not in `registries`.
// Because the caller fills that map with the project's registries only, a registry from another
// project also yields null.
json JixTaskHandlers::load_container_details_for_manifest(jix::db::Tx& tx, const RegistriesById& registries,
                                                          std::uint64_t unit_version_id) {
    const auto container = jix::UnitVersionContainer::get_by_unit_version_id(tx, unit_version_id);
    if (!container) {
        JIX_LOG("Unknown unit_version_id in container details: {}", unit_version_id);
        return nullptr;
    }
    const auto registry = registries.find(container->container_registry_id);
    if (registry == registries.end()) {
        JIX_LOG("Missing container_registry_id {} for unit_version_id {}", container->container_registry_id,
                unit_version_id);
        return nullptr;
    }
    return {
        {"image", container->image},
        {"mount_persistent", text_or_null(container->mount_persistent)},
        {"mount_shared", text_or_null(container->mount_shared)},
        {"provision_mode", container->provision_mode},
        {"registry_url", registry->second.url},
        {"registry_method", registry->second.method},
        {"registry_user", registry->second.user},
        // The cluster needs it to pull the image; every logged copy of the reply masks it.
        {"registry_passwd", registry->second.passwd},
    };
}

// Reads only the table for the given type: type 1 reads the command, 2 the container and 3 the VM.
// Any other type, or a missing row, gives null.
json JixTaskHandlers::load_unit_details_for_manifest(jix::db::Tx& tx, std::uint64_t unit_version_id,
                                                     std::uint64_t unit_type, const RegistriesById& registries) {
    switch (unit_type) {
        case 1: {
            const auto cmd = jix::UnitVersionCmd::get_by_unit_version_id(tx, unit_version_id);
            return cmd ? json{{"cmd", cmd->cmd}} : json(nullptr);
        }
        case 2:
            return load_container_details_for_manifest(tx, registries, unit_version_id);
        case 3: {
            const auto vm = jix::UnitVersionVM::get_by_unit_version_id(tx, unit_version_id);
            if (!vm) return nullptr;
            // A missing checksum is sent as an empty text, whereas missing container mounts become
            // null.
            return {
                {"image", vm->image},
                {"memory_gb", vm->memory_gb},
                {"vcpus", vm->vcpus},
                {"upgrade_strategy", vm->upgrade_strategy},
                {"sha256sum", vm->sha256sum.value_or("")},
            };
        }
        default:
            return nullptr;
    }
}

// Only a node can call this. The cluster is stamped as seen before the manifest is computed, and
// the reply is {"units": [...], "should_reboot": bool}.
json JixTaskHandlers::get_cluster_units(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto node = auth.node_or_err();
    JIX_LOG("Trying to get cluster units");
    const auto known_units = known_unit_keys(body);
    jix::Cluster::update_last_seen_to_now_by_id(tx, node.cluster_id);
    auto units = compute_cluster_units_manifest(tx, node.project_id, node.cluster_id, known_units);
    const bool should_reboot = jix::ClusterRebootSchedule::needs_reboot(tx, node.cluster_id);
    return {{"units", std::move(units)}, {"should_reboot", should_reboot}};
}

std::vector<json> JixTaskHandlers::compute_cluster_units_manifest(jix::db::Tx& tx, std::uint64_t project_id,
                                                                  std::uint64_t cluster_id,
                                                                  const std::vector<std::string>& known_units) {
    // Profiles: the first assignment of each to this cluster, and the (workload, profile) pairs it brings.
    const auto profiles = jix::Profile::get_by_project_id(tx, project_id);
    // One entry per profile; ranges::find takes the profile's first link to this cluster.
    std::unordered_map<std::uint64_t, Assignment> assignment_by_profile;
    // A workload in several profiles gives several pairs, and each pair produces its own rows.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> workload_pairs;
    std::unordered_map<std::uint64_t, std::string> workload_names;
    std::vector<std::uint64_t> distinct_workloads;
    for (const auto& profile : profiles) {
        const auto assigned = std::ranges::find(profile.clusters, cluster_id, &jix::Profile2Cluster::cluster_id);
        if (assigned == profile.clusters.end()) continue;
        assignment_by_profile.emplace(profile.profile_id, Assignment{.version_tag = assigned->version_tag,
                                                                     .priority = assigned->priority,
                                                                     .cluster_scale = assigned->cluster_scale,
                                                                     .node_scale = assigned->node_scale,
                                                                     .profile_name = profile.profile_name});
        for (const auto& workload : profile.workloads) {
            workload_pairs.emplace_back(workload.workload_id, profile.profile_id);
            // distinct_workloads keeps the order of first appearance, while the name map keeps the
            // name seen last. With this, each workload's links are read once.
            if (!workload_names.contains(workload.workload_id)) distinct_workloads.push_back(workload.workload_id);
            workload_names[workload.workload_id] = workload.workload_name;
        }
    }
    // Returns an empty manifest when no profile is assigned here or no assigned profile has
    // workloads.
    if (assignment_by_profile.empty() || workload_pairs.empty()) return {};

    // Units: the links of each distinct workload once, then the project's units among them.
    std::unordered_map<std::uint64_t, std::vector<std::string>> uuids_by_workload;
    std::unordered_set<std::string> wanted;
    for (const auto workload_id : distinct_workloads) {
        // operator[] creates an empty list even for a workload with no links; such workloads are
        // dropped again below.
        auto& uuids = uuids_by_workload[workload_id];
        for (auto& link : jix::Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx, workload_id)) {
            // The set removes UUIDs that several workloads share, so each unit is looked up once.
            wanted.insert(link.unit_uuid);
            uuids.push_back(std::move(link.unit_uuid));
        }
    }
    auto project_units = jix::Unit::get_by_project_id(tx, project_id);
    std::unordered_map<std::string, const jix::Unit*> project_unit_by_uuid;
    // The pointers refer to project_units, which stays alive and unchanged until the function
    // returns.
    for (const auto& unit : project_units) project_unit_by_uuid[unit.unit_uuid] = &unit;
    // Ordered by id so that the version reads below go in a stable order.
    std::map<std::uint64_t, const jix::Unit*> units;
    std::unordered_map<std::string, std::uint64_t> unit_id_by_uuid;
    for (const auto& uuid : wanted) {
        const auto found = project_unit_by_uuid.find(uuid);
        if (found == project_unit_by_uuid.end()) continue;  // not a unit of the project
        units.emplace(found->second->unit_id, found->second);
        unit_id_by_uuid.emplace(uuid, found->second->unit_id);
    }
    // Each workload keeps its unit ids in link order, without UUIDs outside the project. A
    // workload left with no ids is not entered, and its pairs are then skipped.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> unit_ids_by_workload;
    for (const auto& [workload_id, uuids] : uuids_by_workload) {
        std::vector<std::uint64_t> ids;
        for (const auto& uuid : uuids) {
            if (const auto id = unit_id_by_uuid.find(uuid); id != unit_id_by_uuid.end()) ids.push_back(id->second);
        }
        if (!ids.empty()) unit_ids_by_workload.emplace(workload_id, std::move(ids));
    }
    // Returns an empty manifest when none of the linked units belongs to the project.
    if (units.empty()) return {};
    std::unordered_map<std::uint64_t, std::vector<jix::UnitVersion>> versions_by_unit;
    for (const auto& [unit_id, unit] : units) {
        auto versions = jix::UnitVersion::get_by_unit_id(tx, unit_id);
        if (!versions.empty()) versions_by_unit.emplace(unit_id, std::move(versions));
    }
    // Returns an empty manifest when none of the units has a version.
    if (versions_by_unit.empty()) return {};

    const auto catalogue = jix::PlacementTag::get_all(tx);
    // Keyed by id, for the container lookup in load_container_details_for_manifest.
    RegistriesById registries;
    for (auto& registry : jix::ContainerRegistry::get_by_project_id(tx, project_id))
        registries.emplace(registry.container_registry_id, std::move(registry));

    // One row per matching version per pair; the description recorded last for a version wins for all its rows.
    std::vector<ClusterUnitManifestRow> rows;
    std::unordered_map<std::string, std::string> descriptions;
    for (const auto& [workload_id, profile_id] : workload_pairs) {
        const auto assignment = assignment_by_profile.find(profile_id);
        const auto unit_ids = unit_ids_by_workload.find(workload_id);
        // Skips pairs whose profile has no assignment or whose workload has no project units.
        if (assignment == assignment_by_profile.end() || unit_ids == unit_ids_by_workload.end()) continue;
        const auto name = workload_names.find(workload_id);
        const std::string workload_name = name != workload_names.end() ? name->second : std::string();
        for (const auto unit_id : unit_ids->second) {
            const auto unit = units.find(unit_id);
            const auto versions = versions_by_unit.find(unit_id);
            if (unit == units.end() || versions == versions_by_unit.end()) continue;
            const jix::Unit& u = *unit->second;
            for (const auto& version : versions->second) {
                // Example: an assignment tag of 0b0101 with version_tags 0b0100 gives 4, so the
                // version is kept; with 0b0010 it gives 0, so it is skipped.
                if ((assignment->second.version_tag & version.version_tags) == 0) continue;
                rows.push_back(ClusterUnitManifestRow{
                    .unit_uuid = u.unit_uuid,
                    .unit_name = u.unit_name,
                    .run_as = u.run_as,
                    .unit_version_id = version.unit_version_id,
                    .unit_type = u.unit_type,
                    .version = version.version,
                    .cluster_cnt = u.cluster_cnt,
                    .cluster_scale = assignment->second.cluster_scale,
                    .node_cnt = u.node_cnt,
                    .node_scale = assignment->second.node_scale,
                    .unit_id = u.unit_id,
                    .priority = assignment->second.priority,
                    .scale = u.scale,
                });
                // The key has the form "uuid/version". The text reads "unit -> workload ->
                // profile", and a later pair for the same version overwrites it.
                descriptions[unit_version_key(u.unit_uuid, version.version)] =
                    fmt::format("{} -> {} -> {}", u.unit_name, workload_name, assignment->second.profile_name);
            }
        }
    }
    sort_rows(rows);

    // Exact matches on the "uuid/version" keys that known_unit_keys collected.
    const std::unordered_set<std::string> known(known_units.begin(), known_units.end());
    std::vector<json> documents;
    documents.reserve(rows.size());
    for (const auto& row : rows) {
        const auto counts = counts_of(row);
        if (counts.per_node_dropped) {
            // This logs only. The count itself was already set to zero by counts_of.
            JIX_LOG("Unit {} has both per_node_cnt and per_cluster_cnt, setting per_node_cnt to zero", row.unit_uuid);
        }
        // Every row came from an entry of `units`, so this lookup finds it.
        const jix::Unit& unit = *units.at(row.unit_id);
        const std::string key = unit_version_key(row.unit_uuid, row.version);
        json details = nullptr;
        json web_access = nullptr;
        json env_vars = nullptr;
        json ports = nullptr;
        // A version the cluster already holds is sent without its larger parts, and they are not read.
        if (!known.contains(key)) {
            details = load_unit_details_for_manifest(tx, row.unit_version_id, row.unit_type, registries);
            if (unit.web_access) web_access = unit.web_access->to_json();
            std::vector<std::pair<std::string, std::string>> vars;
            for (auto& var : jix::UnitEnvVariables::get_by_unit_version_id(tx, row.unit_version_id))
                vars.emplace_back(std::move(var.variable_name), std::move(var.variable_value));
            env_vars = env_vars_to_manifest_json(vars);
            ports = ports_to_manifest_json(jix::UnitVersionPort::list_by_unit_version(tx, row.unit_version_id));
        }
        // Each row's key was recorded when the row was pushed, so a description is always found
        // here.
        const auto description = descriptions.find(key);
        documents.push_back({
            {"description", description != descriptions.end() ? description->second : std::string()},
            {"desired_placement_tag_names",
             jix::PlacementTag::decode_placement_tag_mask(unit.desired_placement_tags, catalogue)},
            {"desired_placement_tags", unit.desired_placement_tags},
            {"details", std::move(details)},
            {"per_cluster_cnt", counts.per_cluster_cnt},
            {"per_node_cnt", counts.per_node_cnt},
            {"required_placement_tag_names",
             jix::PlacementTag::decode_placement_tag_mask(unit.required_placement_tags, catalogue)},
            {"required_placement_tags", unit.required_placement_tags},
            {"run_as", text_or_null(row.run_as)},
            {"unit_env_vars", std::move(env_vars)},
            {"unit_name", row.unit_name},
            {"unit_ports", std::move(ports)},
            {"unit_type", row.unit_type},
            {"unit_uuid", row.unit_uuid},
            {"unit_version", row.version},
            {"web_access", std::move(web_access)},
        });
    }
    return documents;
}

// A body that is not an object, or a `known_units` that is missing or not an array, gives no keys,
// so every version is sent in full. Elements that are not text are skipped, and duplicates stay.
std::vector<std::string> JixTaskHandlers::known_unit_keys(const json& body) {
    std::vector<std::string> keys;
    if (!body.is_object()) return keys;
    const auto it = body.find("known_units");
    if (it == body.end() || !it->is_array()) return keys;
    for (const auto& element : *it) {
        if (element.is_string()) keys.push_back(element.get<std::string>());
    }
    return keys;
}

// Example: unit "u1" at version 7 gives "u1/7".
std::string JixTaskHandlers::unit_version_key(std::string_view unit_uuid, std::uint64_t version) {
    return fmt::format("{}/{}", unit_uuid, version);
}

// Rounds factor × count up. Example: 0.5 × 3 = 1.5 becomes 2, a zero count gives 0, and a result
// of 2^64 or more is capped at the largest uint64.
std::uint64_t JixTaskHandlers::instance_count(double factor, std::uint64_t count) {
    const double wanted = std::ceil(factor * static_cast<double>(count));
    // 2^64: the first double above every unsigned 64-bit number.
    constexpr double BEYOND_U64 = 18446744073709551616.0;
    if (!(wanted > 0)) return 0;  // negative, zero and NaN
    if (wanted >= BEYOND_U64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(wanted);
}

ManifestCounts JixTaskHandlers::counts_of(const ClusterUnitManifestRow& row) {
    // A unit with `scale` set ignores the assignment's factors and uses its stored counts as they
    // are.
    const double node_factor = row.scale ? 1.0 : row.node_scale;
    const double cluster_factor = row.scale ? 1.0 : row.cluster_scale;
    ManifestCounts counts{.per_node_cnt = instance_count(node_factor, row.node_cnt),
                          .per_cluster_cnt = instance_count(cluster_factor, row.cluster_cnt)};
    // Example: node_cnt 2 with node_scale 1.5 gives 3 per node. If the cluster count is also
    // non-zero, the per-node count is zeroed and the flag is set for the caller's log.
    if (counts.per_node_cnt != 0 && counts.per_cluster_cnt != 0) {
        counts.per_node_cnt = 0;
        counts.per_node_dropped = true;
    }
    return counts;
}

// Sorts by unit UUID, then by ascending priority. Rows equal in both keep the order they were
// built in: pair order first, then version order.
void JixTaskHandlers::sort_rows(std::vector<ClusterUnitManifestRow>& rows) {
    // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix before its extensions.
    std::ranges::stable_sort(rows, [](const ClusterUnitManifestRow& a, const ClusterUnitManifestRow& b) {
        if (const int c = a.unit_uuid.compare(b.unit_uuid); c != 0) return c < 0;
        return a.priority < b.priority;
    });
}

// No variables gives null. A repeated name keeps its last value, since each assignment overwrites
// the one before.
json JixTaskHandlers::env_vars_to_manifest_json(const std::vector<std::pair<std::string, std::string>>& vars) {
    if (vars.empty()) return nullptr;
    json object = json::object();
    for (const auto& [name, value] : vars) object[name] = value;
    return object;
}

}  // namespace corvane
