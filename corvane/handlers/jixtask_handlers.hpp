// The cluster unit manifest: the answer to a cluster's c_get_cluster_units, telling its agents which unit versions
// the cluster runs and how many instances of each, and whether the cluster's scheduled reboot is due.
//
// What a cluster runs follows a chain of stored links within the node's project: the project's profiles, the first
// assignment of each profile to the cluster (its version tag mask, priority and two scale factors), the profile's
// workloads, the units linked to those workloads, and each unit's versions whose tags share a bit with the mask.
// Every match is one manifest row; nothing is de-duplicated. The joins are made in memory over one read per whole
// list (profiles, the links of each distinct workload, the project's units, the versions of each wanted unit, the
// placement tag catalogue, the project's active registries); per row at most three more reads fetch the type
// details, environment variables and port rules, and none for a version the cluster says it already holds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/records/container_registry.hpp"

namespace corvane {

// One unit version a profile assignment selects for the cluster.
struct ClusterUnitManifestRow {
    std::string unit_uuid{};
    std::string unit_name{};
    std::optional<std::string> run_as{};
    std::uint64_t unit_version_id = 0;
    // 1 command, 2 container, 3 virtual machine; other values pass through without details.
    std::uint64_t unit_type = 0;
    std::uint64_t version = 0;
    std::uint64_t cluster_cnt = 0;
    double cluster_scale = 0;
    std::uint64_t node_cnt = 0;
    double node_scale = 0;
    std::uint64_t unit_id = 0;
    std::uint64_t priority = 0;
    // Scaled units run node_cnt and cluster_cnt instances whatever the assignment's factors.
    bool scale = false;

    bool operator==(const ClusterUnitManifestRow&) const = default;
};

// The instance counts of one row. A row runs either per node or per cluster: when both come out non-zero,
// per_node_cnt is 0 and per_node_dropped tells that it was set so.
struct ManifestCounts {
    std::uint64_t per_node_cnt = 0;
    std::uint64_t per_cluster_cnt = 0;
    bool per_node_dropped = false;

    bool operator==(const ManifestCounts&) const = default;
};

struct JixTaskHandlers {
    // The project's active registries by container_registry_id.
    using RegistriesById = std::unordered_map<std::uint64_t, jix::ContainerRegistry>;

    // c_get_cluster_units, for a node caller ("Auth Error" otherwise). Logs that it started, stamps the node's
    // cluster as seen, builds the manifest and hands out a due reboot, in this order, all on the request's
    // transaction (so any failure undoes the last-seen stamp and leaves the reboot due). Only the string elements
    // of a top-level "known_units" array are read from the body. Returns {"should_reboot", "units"}.
    static nlohmann::json get_cluster_units(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // The row documents of the cluster's manifest in manifest order (by unit UUID in byte order, then by ascending
    // priority). Rows whose unit version key is in `known_units` carry null details, web access, variables and
    // ports and read none of them. Any failing read ends the whole manifest with that read's error.
    static std::vector<nlohmann::json> compute_cluster_units_manifest(jix::db::Tx& tx, std::uint64_t project_id,
                                                                      std::uint64_t cluster_id,
                                                                      const std::vector<std::string>& known_units);

    // The "details" of a version by its unit's type: {"cmd"} for 1, the container for 2, {"image", "memory_gb",
    // "sha256sum", "upgrade_strategy", "vcpus"} for 3; null for a version without its detail row and, without any
    // read, for any other type. A failing read throws its error.
    static nlohmann::json load_unit_details_for_manifest(jix::db::Tx& tx, std::uint64_t unit_version_id,
                                                         std::uint64_t unit_type, const RegistriesById& registries);
    // {"image", "mount_persistent", "mount_shared", "provision_mode", "registry_method", "registry_passwd",
    // "registry_url", "registry_user"}: the container with its registry's location and credentials. Null, with a
    // task-log line saying why, for a version without container details or whose registry is not one of
    // `registries`. A failing read throws its error.
    static nlohmann::json load_container_details_for_manifest(jix::db::Tx& tx, const RegistriesById& registries,
                                                              std::uint64_t unit_version_id);

    // The texts among the elements of the body's top-level "known_units" array, in order (duplicates kept); none
    // when it is absent or not an array. Never fails.
    static std::vector<std::string> known_unit_keys(const nlohmann::json& body);
    // "<unit_uuid>/<version>".
    static std::string unit_version_key(std::string_view unit_uuid, std::uint64_t version);
    // The smallest whole number not below factor x count in double precision, as an unsigned 64-bit number: 0 for
    // a negative result or NaN, 18446744073709551615 for anything at or above 2^64.
    static std::uint64_t instance_count(double factor, std::uint64_t count);
    // The row's counts: factors 1.0 for a scaled unit, else the assignment's scales.
    static ManifestCounts counts_of(const ClusterUnitManifestRow& row);
    // Sorts stably by unit UUID (bytes; a prefix first), then by ascending priority.
    static void sort_rows(std::vector<ClusterUnitManifestRow>& rows);
    // {name: value} of the version's variables, a later one of the same name winning; null for none.
    static nlohmann::json env_vars_to_manifest_json(const std::vector<std::pair<std::string, std::string>>& vars);
};

}  // namespace corvane
