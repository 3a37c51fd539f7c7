// A cluster's container configuration (table `cluster_container_configs`, one row per cluster): whether the cluster
// keeps its container images on shared storage. Created with the cluster (images on shared storage), shown in the
// listings and the node configuration document, and changed from the browser.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "jixshared/db/client.hpp"
#include "jixshared/records/cluster_scope.hpp"

namespace jix {

struct ClusterContainerConfig {
    bool images_on_shared = false;

    bool operator==(const ClusterContainerConfig&) const = default;

    // Inserts the row of a new cluster with images on shared storage. Throws "Failed to create cluster container
    // config" (one task-log line) when the insert fails, also when the cluster already has a row.
    static void create(db::Tx& tx, std::uint64_t cluster_id);
    // The configuration of the cluster. Throws "Unknown cluster (container config not found)" (not logged) unless
    // exactly one row exists, "Failed to load cluster container config" (one task-log line) when the database fails.
    static ClusterContainerConfig get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id);
    // The flag of the cluster with this UUID, false when no such cluster or row exists. The UUID is not scoped by
    // project: pass only a UUID already resolved within the caller's project. Throws "Failed to load images on
    // shared" (one task-log line) when the database fails.
    static bool get_images_on_shared_by_cluster_uuid(db::Tx& tx, std::string_view cluster_uuid);
    // The flag of every cluster in `scope` that has a row, by cluster_id, in one statement; a cluster without a row
    // is absent. Throws "Failed to load images on shared" (one task-log line) when the database fails.
    static std::unordered_map<std::uint64_t, bool> get_images_on_shared_by_scope(db::Tx& tx, ClusterScope scope);
    // Sets the flag; a cluster without a row is left unchanged without error. Throws "Failed to update cluster
    // container config" (one task-log line) when the database fails.
    static void set_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id, bool images_on_shared);

    // {"images_on_shared": bool}
    nlohmann::json to_json() const;
};

}  // namespace jix
