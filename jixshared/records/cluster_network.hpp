// The network interfaces the nodes of one cluster have recorded (table `node_interfaces`), grouped by node: the
// input of the cluster IP check. Nothing in the server writes that table; this reads whatever it holds.
#pragma once

#include <cstdint>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/cluster_ip_validation.hpp"

namespace jix {

struct ClusterNetwork {
    // One entry per node of the cluster that has interface rows, by ascending node id, each node's interfaces in
    // the order the database returned them; nodes without interfaces are left out. The cluster id is not scoped:
    // resolve it within the caller's project first. Throws "Failed to load cluster node interfaces" (one task-log
    // line) when the database fails.
    static std::vector<ClusterNodeInfo> load_cluster_node_interfaces(db::Tx& tx, std::uint64_t cluster_id);
};

}  // namespace jix
