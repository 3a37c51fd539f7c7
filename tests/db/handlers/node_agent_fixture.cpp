/*
 * Builds the two-tenant fixture and its helpers, which make node callers from a cluster's node ids
 * and read a node's last-seen time.
 */
#include "tests/db/handlers/node_agent_fixture.hpp"

namespace jix::testing {

void NodeAgentTest::SetUp() {
    ClusterTest::SetUp();
    home = add_tenant("acme");
    edge = add_cluster(home, "edge", 3);
    agent = node_caller(home, edge);
    away = add_tenant("rival");
    far = add_cluster(away, "far", 3);
    rival_agent = node_caller(away, far);
}

Auth NodeAgentTest::node_caller(const Project& project, const TestCluster& cluster, std::size_t index) {
    // `at` throws `std::out_of_range` for an index past the cluster's nodes.
    return Auth::for_node(cluster.cluster_id, cluster.node_ids.at(index), project.entity_id, project.project_id);
}

std::int64_t NodeAgentTest::last_seen(std::uint64_t node_id) {
    // `value_or(0)` turns a NULL timestamp into 0.
    return tx().query_first("SELECT last_seen_tstamp FROM nodes WHERE node_id=?", node_id)->get_i64(0).value_or(0);
}

}  // namespace jix::testing
