// The fixture of the node-agent handler tests: two tenants, each with a cluster of three nodes, and the first node
// of each as a node caller. Tests ask what one tenant's agent can see or change of the other's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "jixshared/auth/auth.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {

class NodeAgentTest : public ClusterTest {
protected:
    void SetUp() override;

    // A node caller for node `index` of `cluster`, in `project`.
    static Auth node_caller(const Project& project, const TestCluster& cluster, std::size_t index = 0);
    // nodes.last_seen_tstamp of the node (0 when never seen).
    std::int64_t last_seen(std::uint64_t node_id);

    // The first tenant: project `home` with cluster `edge` (agent `agent` is its node 0); the second: project `away`
    // with cluster `far` (agent `rival_agent`).
    Project home;
    TestCluster edge;
    Auth agent;
    Project away;
    TestCluster far;
    Auth rival_agent;
};

}  // namespace jix::testing
