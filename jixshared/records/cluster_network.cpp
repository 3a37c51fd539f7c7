/*
 * Reads every interface row of one cluster's nodes in a single joined query and groups the rows
 * into one ClusterNodeInfo per node, which is the input the cluster IP check takes. A database
 * failure becomes one task-log line and an Error with a fixed message.
 */
#include "jixshared/records/cluster_network.hpp"

#include <map>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::vector<ClusterNodeInfo> ClusterNetwork::load_cluster_node_interfaces(db::Tx& tx, std::uint64_t cluster_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT n.node_id, ni.ip, ni.cidr_prefix FROM nodes n JOIN node_interfaces ni ON ni.node_id = n.node_id "
            "WHERE n.cluster_id = ?",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("load_cluster_node_interfaces: DB error: {}", e.what());
        throw Error("Failed to load cluster node interfaces");
    }
    // std::map keeps its keys sorted, so nodes come out by ascending id whatever order the rows
    // arrive in, and all rows of one node gather in one entry in query order.
    std::map<std::uint64_t, std::vector<NodeInterfaceInfo>> by_node;
    for (const auto& row : rows) {
        // The column is TINYINT(3), signed: a negative prefix cannot mean anything and reads as 0.
        const auto prefix = row.get_i64(2).value_or(0);
        // A NULL node id files the row under node 0, and a NULL ip becomes the empty text that the
        // IP check later compares as it stands.
        by_node[row.get_u64(0).value_or(0)].push_back(NodeInterfaceInfo{
            .ip = row.get_string(1).value_or(""),
            .cidr_prefix = static_cast<std::uint8_t>(prefix < 0 ? 0 : prefix),
        });
    }
    std::vector<ClusterNodeInfo> nodes;
    nodes.reserve(by_node.size());
    // Each node's interfaces are moved out of the map, which is discarded on return.
    for (auto& [node_id, interfaces] : by_node) {
        nodes.push_back(ClusterNodeInfo{.node_id = node_id, .interfaces = std::move(interfaces)});
    }
    return nodes;
}

}  // namespace jix
