// The machines of the managed clusters (table `nodes`). A node row is created empty with its cluster, filled in by
// the browser (addresses, description, storage-server flag, placement tags) and by its agent (host name, last
// contact), and read back as NodeInfo for the configuration document and the listings.
//
// Scoping, which handlers rely on:
//   ..._by_uuid (node UUID)          the caller's current project, through the node's cluster: another project's
//                                    node reads exactly like an unknown UUID
//   get_nodes_by_cluster             none: pass a cluster UUID resolved within the caller's project
//   get_nodes_by_scope               the scope's project or entity
//   by node_id / cluster_id          none: the id comes from a scoped lookup or from the authenticated node
//   get_nodes_count_by_project_uuid  the caller's entity: another entity's project is no project
//   get_nodes_count_by_entity_id     the entity
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/cluster_scope.hpp"

namespace jix {

// A stored address list ("a,b") cut at every comma, nothing trimmed. With `keep_empty` every piece is kept, so ""
// gives one empty entry; without it empty pieces are dropped, so "" gives none.
std::vector<std::string> split_ip_list(std::string_view text, bool keep_empty);

// One node as the configuration document and the listings show it.
struct NodeInfo {
    std::uint64_t node_id = 0;
    std::uint64_t node_index = 0;
    std::string node_uuid;
    std::string node_name;
    std::string node_descr;
    std::vector<std::string> frontend_ips;  // empty pieces kept
    std::vector<std::string> backend_ips;
    bool is_storage_server = false;
    std::uint64_t placement_tag_mask = 0;
    std::optional<std::int64_t> last_seen_tstamp;

    // A row of node_id, node_index, node_uuid, node_name, node_descr, frontend_ips, backend_ips,
    // is_storage_server, placement_tag_mask, last_seen_tstamp.
    static NodeInfo from_tuple(const db::Row& row);
    // {"backend_ips", "frontend_ips", "is_storage_server", "last_seen_tstamp" (null when absent), "node_descr",
    // "node_index", "node_name", "node_uuid", "placement_tag_mask"}, plus for a storage server "blockserver" with
    // the fixed block store settings.
    nlohmann::json to_config_json() const;
};

// The cluster a node belongs to and how many nodes that cluster has.
struct NodeClusterMeta {
    std::uint64_t cluster_id = 0;
    std::string cluster_uuid;
    std::uint64_t node_count = 0;
};

// Total nodes, and those whose agent reported within the last 120 seconds (inclusive).
struct NodeCounts {
    std::uint64_t total = 0;
    std::uint64_t online = 0;

    bool operator==(const NodeCounts&) const = default;
};

struct Node {
    // Inserts an empty node of the cluster at `node_index` with a fresh UUID: name "-", no addresses, no
    // description, not a storage server, mask 0, never seen. Returns its node_id. Throws "Failed to create node" or
    // "Failed to retrieve node id" (one task-log line).
    static std::uint64_t store_as_new(db::Tx& tx, std::uint64_t cluster_id, std::uint64_t node_index);

    // The id of the node with this UUID in the project. Throws "Failed to get node" (one task-log line) unless
    // exactly one row matches or when the database fails.
    static std::uint64_t get_node_id_by_uuid(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id);
    // The node's placement tag mask. Throws "Failed to get node placement tags" (one task-log line) for no match;
    // a database failure is passed on as DbError.
    static std::uint32_t get_placement_tag_mask_by_uuid(db::Tx& tx, std::string_view node_uuid,
                                                        std::uint64_t project_id);
    // Whether the node is a storage server. Throws "Failed to get storage server status" (one task-log line) for no
    // match; a database failure is passed on as DbError.
    static bool get_is_storage_server_by_uuid(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id);
    // {"backend_ips", "frontend_ips" (empty pieces dropped), "is_storage_server", "last_seen_tstamp",
    // "node_descr", "node_name", "node_uuid", "placement_tag_mask"}. Throws "Node not found" or "Failed to load
    // node" (one task-log line).
    static nlohmann::json get_by_uuid(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id);

    // The nodes of the cluster with this UUID by node_id (possibly none). Passes a database failure on as DbError.
    static std::vector<NodeInfo> get_nodes_by_cluster(db::Tx& tx, std::string_view cluster_uuid);
    // The nodes of every cluster in `scope`, by cluster_id, each cluster's in the order get_nodes_by_cluster gives
    // them, in one statement; a cluster without nodes is absent. Passes a database failure on as DbError.
    static std::unordered_map<std::uint64_t, std::vector<NodeInfo>> get_nodes_by_scope(db::Tx& tx, ClusterScope scope);
    // Throws "Failed to get node" (not logged) for an unknown node; passes a database failure on as DbError.
    static NodeClusterMeta get_cluster_meta_by_node_id(db::Tx& tx, std::uint64_t node_id);
    // Throws "Failed to count nodes" (one task-log line) when the database fails.
    static std::uint64_t get_nodes_count_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id);
    // Counts over the clusters of the project with this UUID when that project belongs to `entity_id`. Throws "No
    // project" (one task-log line) for an unknown UUID and for a project of another entity alike, "Failed to get
    // project" when its lookup fails; a failing count passes on as DbError.
    static NodeCounts get_nodes_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid,
                                                      std::uint64_t entity_id);
    // Counts over every project of the entity. Passes a database failure on as DbError.
    static NodeCounts get_nodes_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id);

    // nullopt for an unknown node. Throws "Failed to get node last seen" (one task-log line).
    static std::optional<std::int64_t> get_last_seen_by_id(db::Tx& tx, std::uint64_t node_id);
    // (front-end, back-end) with empty pieces dropped; two empty lists for an unknown node. With Read::for_update
    // the node's row stays locked until the transaction ends. Throws "Failed to get node IPs" (one task-log line).
    static std::pair<std::vector<std::string>, std::vector<std::string>> get_ips_by_id(
        db::Tx& tx, std::uint64_t node_id, db::Read read = db::Read::snapshot);

    // The writers below change nothing for an unknown id, without error; each throws its short text after one
    // task-log line when the database fails.
    // Both lists already joined with ",". Throws "Failed to update node IPs".
    static void update_node_ips(db::Tx& tx, std::uint64_t node_id, std::string_view frontend_ips,
                                std::string_view backend_ips);
    // Throws "Failed to update node description".
    static void update_node_descr(db::Tx& tx, std::uint64_t node_id, std::string_view node_descr);
    // Throws "Failed to set node placement tags".
    static void set_placement_tag_mask(db::Tx& tx, std::uint64_t node_id, std::uint32_t mask);
    // Stamps the node as seen now. Throws "Failed to update node last seen".
    static void update_last_seen_to_now_by_id(db::Tx& tx, std::uint64_t node_id);
    // Renames the node unless it already has this name. Passes a database failure on as DbError.
    static void update_node_name_if_changed(db::Tx& tx, std::uint64_t node_id, std::string_view node_name);
    // Switches the storage-server flag of the node with this UUID in the project. Refused with "VelmorFS needs at
    // least 4 nodes per cluster to configure storage servers" (not logged) in a cluster of fewer than 4 nodes, in
    // either direction. get_node_id_by_uuid's error passes on; database failures pass on as DbError.
    static void set_node_storage_server(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id, bool enable);
};

}  // namespace jix
