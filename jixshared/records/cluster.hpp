// The managed compute clusters (table `clusters`), each belonging to one project. Rows are created once, changed
// through the operations below and by the CPU level evaluation (the node counters), and never deleted.
//
// Scoping, which handlers rely on:
//   by cluster UUID or name          the caller's current project in the same statement: another project's cluster
//                                    reads exactly like an unknown one
//   get_by_entity                    the caller's entity
//   by cluster_id                    none: the id comes from a scoped lookup or from the authenticated node
//   get_all_license_usage            none: every cluster of every entity
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

enum class SharedStorageType : std::uint8_t { None = 0, VelmorFs = 1, Nfs = 2 };

// The type numbered `value`. Throws "Invalid shared_storage_type: <value>" (not logged) for anything but 0, 1, 2.
SharedStorageType shared_storage_type_try_from(std::int64_t value);
// "None", "VelmorFs" or "Nfs", as log lines print the type.
std::string_view to_string(SharedStorageType type);

struct ClusterLmpOverrideView {
    std::string cluster_uuid;
    std::optional<bool> lmp_enabled_override;  // absent: the cluster follows its project
    bool effective_lmp_enabled = false;

    bool operator==(const ClusterLmpOverrideView&) const = default;
};

struct ClusterSharedStorageConfig {
    SharedStorageType shared_storage_type = SharedStorageType::None;
    std::optional<std::string> nfs_server;  // only for Nfs
    std::uint32_t nfs_options = 0;          // bits: 1 noatime, 2 hard

    bool operator==(const ClusterSharedStorageConfig&) const = default;
};

// One cluster of the project and entity lists. Times are Unix seconds.
struct ClusterListRow {
    std::uint64_t cluster_id = 0;  // not shown: joins the rows read for all listed clusters at once
    std::string cluster_uuid;
    std::string cluster_name;
    std::string cluster_descr;
    std::string cluster_tz;
    std::uint8_t velmorfs_config = 0;
    std::optional<std::string> cluster_ip;
    std::int64_t warning_nodes = 0;
    std::int64_t critical_nodes = 0;
    std::int64_t normal_nodes = 0;
    std::int64_t last_updated = 0;
    std::int64_t last_seen_tstamp = 0;  // 0: never
};

struct ClusterLicenseUsageRow {
    std::uint64_t cluster_id = 0;
    std::uint64_t project_id = 0;
    std::string cluster_uuid;
    std::string cluster_name;
    std::int64_t last_seen_tstamp = 0;
};

struct Cluster {
    // The fewest storage-server nodes VelmorFS runs on.
    static constexpr std::uint64_t VELMORFS_MIN_STORAGE_NODES = 4;

    // True when `tz` is exactly the name of a zone (or link) of the IANA database: "UTC", "Europe/London"; no
    // trimming, no case folding.
    static bool is_valid_time_zone(std::string_view tz);

    // Inserts a cluster of the project with counters and last-seen 0, last_updated now, VelmorFS off, no cluster
    // IP, no shared storage. Returns its cluster_id. Throws "Failed to create cluster" or "Failed to retrieve cluster
    // id" (one task-log line). Nothing here checks the name or the time zone.
    static std::uint64_t store_as_new(db::Tx& tx, std::string_view cluster_name, std::string_view cluster_descr,
                                      std::string_view cluster_uuid, std::uint64_t project_id,
                                      std::string_view cluster_tz);
    // Changes name, description and time zone of the cluster when it belongs to the project; otherwise changes
    // nothing. Throws "Failed to update cluster" (one task-log line).
    static void update_by_id(db::Tx& tx, std::string_view cluster_name, std::string_view cluster_descr,
                             std::string_view cluster_tz, std::uint64_t cluster_id, std::uint64_t project_id);

    // {"cluster_descr", "cluster_name", "cluster_tz", "cluster_uuid", "last_seen_tstamp", "nodes", "velmorfs_config"}
    // with the nodes in node_id order, each node's {"backend_ips", "frontend_ips", "is_storage_server",
    // "last_seen_tstamp", "node_descr", "node_index", "node_name", "node_uuid", "placement_tag_mask"} and, with
    // `with_specs`, "specs" (null when the node has none). Throws "Cluster not found", "Failed to load cluster" or
    // "Failed to load nodes for cluster" (one task-log line); a failure reading specifications passes on.
    static nlohmann::json get_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                      bool with_specs);
    // The same object, without specifications, for the first cluster of that name in the project (names are not
    // unique); "cluster_name" is the name asked for, and the address lists keep empty pieces ("" gives [""]). The
    // same errors as get_by_uuid.
    static nlohmann::json get_by_name(db::Tx& tx, std::string_view cluster_name, std::uint64_t project_id);

    // Throws "Failed to load clusters for project" (one task-log line).
    static std::vector<ClusterListRow> get_by_project(db::Tx& tx, std::uint64_t project_id);
    // Every cluster of every project of the entity. Throws "Failed to load clusters for entity" (one task-log line).
    static std::vector<ClusterListRow> get_by_entity(db::Tx& tx, std::uint64_t entity_id);
    // Every cluster of the system, by name. Throws "Failed to load clusters" (one task-log line).
    static std::vector<ClusterLicenseUsageRow> get_all_license_usage(db::Tx& tx);

    // The id of the cluster with this UUID in the project. Throws "Failed to get cluster" (one task-log line) unless
    // exactly one row matches or when the database fails.
    static std::uint64_t get_cluster_id_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id);
    // Whether a cluster of the project has this name (compared by the database), not counting the cluster
    // `exclude_cluster_id`; only the first match is looked at. Throws "Failed to check cluster name if already in
    // use" (one task-log line). With Read::for_update the names are read as committed now, after the project's
    // lock (lock_names_of_project), which every rename takes first.
    static bool exists_by_name(db::Tx& tx, std::string_view cluster_name, std::uint64_t project_id,
                               std::optional<std::uint64_t> exclude_cluster_id, db::Read read = db::Read::snapshot);
    // Takes the lock row of the project's cluster names (db::LockKind::project_cluster_names) until the transaction
    // ends, so that renames of the project's clusters check and change the names one after the other, also through
    // different nodes of the database cluster. Throws "Failed to check cluster name if already in use" (one task-log
    // line).
    static void lock_names_of_project(db::Tx& tx, std::uint64_t project_id);
    // Storage-server nodes of the cluster, as committed when the statement begins; 0 for a cluster not in the
    // project. Passes a database failure on as DbError.
    static std::uint64_t count_storage_enabled_nodes_by_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                             std::uint64_t project_id);

    // Switches VelmorFS; switching on needs VELMORFS_MIN_STORAGE_NODES storage-server nodes, else "VelmorFS requires
    // at least 4 nodes with storage server enabled" (not logged). get_cluster_id_by_uuid's error passes on, as do
    // database failures (DbError).
    static void set_velmorfs_config_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                            bool enabled);
    // (switched on, storage-server nodes); (false, 0) for a cluster not in the project. Throws "Failed to load
    // VelmorFS config" (one task-log line); the count's DbError passes on.
    static std::pair<bool, std::uint64_t> get_velmorfs_config_and_count(db::Tx& tx, std::string_view cluster_uuid,
                                                                        std::uint64_t project_id);
    // Throws "Cluster not found" (not logged), "Failed to load cluster timezone" (one task-log line).
    static std::string get_timezone(db::Tx& tx, std::uint64_t cluster_id);
    // The cluster IP, nullopt when none is set. Throws "Failed to get cluster" for a cluster not in the project,
    // "Failed to load cluster IP config" when the database fails (one task-log line either way).
    static std::optional<std::string> get_cluster_ip(db::Tx& tx, std::string_view cluster_uuid,
                                                     std::uint64_t project_id);
    // Sets (or with nullopt clears) the cluster IP when the cluster belongs to the project. Validate it first.
    // Throws "Failed to update cluster cluster IP config" (one task-log line).
    static void update_cluster_ip(db::Tx& tx, std::uint64_t cluster_id, std::uint64_t project_id,
                                  const std::optional<std::string>& cluster_ip);
    // Throws "Cluster not found" (not logged), "Failed to load cluster LMP override" (one task-log line).
    static ClusterLmpOverrideView get_lmp_override_view_by_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                                std::uint64_t project_id);
    // Sets the override (nullopt: follow the project). Throws "Failed to set cluster LMP override" (one task-log
    // line).
    static void set_lmp_enabled_override_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                                 std::optional<bool> lmp_enabled_override);
    // Throws "Invalid request" for a cluster not in the project, a stored value out of range or a database failure
    // (logged for the last two), "Invalid shared_storage_type: <n>" for an unknown stored type.
    static ClusterSharedStorageConfig get_shared_storage_config_by_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                                        std::uint64_t project_id);
    // Stores the shared storage setting; for None and VelmorFs the server is cleared and the options 0 whatever was
    // given. Leaves velmorfs_config alone. Throws "Invalid request" (one task-log line) for Nfs options above 3 or a
    // database failure.
    static void set_shared_storage_config_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                                  SharedStorageType shared_storage_type,
                                                  const std::optional<std::string>& nfs_server,
                                                  std::uint32_t nfs_options);

    // Stamps the cluster as seen now. Throws "Failed to update cluster last seen" (one task-log line).
    static void update_last_seen_to_now_by_id(db::Tx& tx, std::uint64_t cluster_id);

    // The dashboard counts. A cluster is online when it was last seen at most CLUSTER_ONLINE_SECONDS before `now`
    // (inclusive); one never seen (0) is not. Each passes a database failure on as DbError, not logged.
    static constexpr std::int64_t CLUSTER_ONLINE_SECONDS = 120;
    // Clusters of every project of the entity.
    static std::uint64_t get_clusters_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id);
    static std::uint64_t get_online_clusters_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id, std::int64_t now);
    // Clusters of the project with this UUID when that project belongs to `entity_id`. Throws "No project" (one
    // task-log line) for an unknown UUID and for a project of another entity alike, "Failed to get project" when
    // its lookup fails.
    static std::uint64_t get_clusters_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid,
                                                            std::uint64_t entity_id);
    static std::uint64_t get_online_clusters_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid,
                                                                   std::uint64_t entity_id, std::int64_t now);
};

}  // namespace jix
