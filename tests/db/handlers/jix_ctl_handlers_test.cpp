/*
 * Tests the node configuration document that JixCtlHandlers::get_current_node_config_files answers
 * a node caller. The caller is looked up by one of its stored addresses. SetUp gives edge node i
 * the addresses 10.0.0.i and 192.168.0.i. It also gives far's first node the same pair as edge
 * node 0, so a match must be limited to the caller's cluster. The tests check which parts of "cfg"
 * depend on cluster overrides, node flags and authentication: local management pages, block
 * storage, node keys and refusal cases.
 */
#include "corvane/handlers/jix_ctl_handlers.hpp"

#include <fmt/format.h>

#include "jixshared/records/cluster.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/workload.hpp"
#include "tests/db/handlers/node_agent_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::JixCtlHandlers;
using nlohmann::json;

class NodeConfigDocumentTest : public NodeAgentTest {
protected:
    void SetUp() override {
        NodeAgentTest::SetUp();
        for (std::size_t i = 0; i < 3; ++i) {
            Node::update_node_ips(tx(), edge.node_ids[i], fmt::format("10.0.0.{}", i), fmt::format("192.168.0.{}", i));
        }
        Node::update_node_ips(tx(), far.node_ids[0], "10.0.0.0", "192.168.0.0");
    }
    json document(const Auth& caller, const char* ip) {
        // Sends a single address in "ips" and returns only the "cfg" part of the reply.
        return JixCtlHandlers::get_current_node_config_files(tx(), caller, {{"ips", {ip}}}).at("cfg");
    }
    void page(const Project& project, const char* name, std::optional<std::uint64_t> priority,
              std::optional<std::string> url) {
        // A workload gets a page URL and priority only when both are given; "none" keeps neither.
        const auto w = Workload::create(tx(), name, 1, "", project.project_id);
        if (priority && url) Workload::set_lmp_config_by_uuid(tx(), w.workload_uuid, project.project_id, url, priority);
    }
};

TEST_F(NodeConfigDocumentTest, LocalPagesOfTheCallersProjectInPriorityAndByteOrder) {
    page(home, "b", 5, "https://b.example");
    page(home, "a", 5, "https://a.example");
    page(home, "z", 1, "https://z.example");
    page(home, "none", std::nullopt, std::nullopt);
    page(away, "other tenant", 0, "https://rival.example");
    // Pages exist, but the cluster has no override turning them on, so the key is absent.
    EXPECT_FALSE(document(agent, "192.168.0.0").contains("localmanagementpages"));  // not in effect

    Cluster::set_lmp_enabled_override_by_uuid(tx(), edge.cluster_uuid, home.project_id, true);
    // Priority 1 comes before priority 5, and a ties before b; the page in away does not appear
    // for home's cluster.
    EXPECT_EQ(document(agent, "192.168.0.0").at("localmanagementpages"),
              json({{"urls", {"https://z.example", "https://a.example", "https://b.example"}}}));

    // In effect without a page: an empty list.
    Cluster::set_lmp_enabled_override_by_uuid(tx(), far.cluster_uuid, away.project_id, true);
    tx().exec("UPDATE workloads SET lmp_url=NULL, lmp_priority=NULL WHERE project_id=?", away.project_id);
    // When the override is on but no workload has a page, the key holds an empty urls list instead
    // of being left out.
    EXPECT_EQ(document(rival_agent, "192.168.0.0").at("localmanagementpages"), json({{"urls", json::array()}}));
}

TEST_F(NodeConfigDocumentTest, VelmorFsStorageServerGetsItsBlockStore) {
    tx().exec("UPDATE nodes SET is_storage_server=1 WHERE node_id=?", edge.node_ids[0]);
    // The storage-server flag alone is not enough without shared storage set on the cluster.
    EXPECT_FALSE(document(agent, "10.0.0.0").contains("blockserver"));  // no shared storage: none
    Cluster::set_shared_storage_config_by_uuid(tx(), edge.cluster_uuid, home.project_id, SharedStorageType::VelmorFs,
                                               std::nullopt, 0);
    const json cfg = document(agent, "10.0.0.0");
    // With VelmorFs shared storage, the storage server's own document gains a fixed blockserver
    // block.
    EXPECT_EQ(cfg.at("blockserver"),
              json({{"engine", "rocksdb"}, {"network", "backend"}, {"path", "/var/lib/velmorfs"}, {"port", 14990}}));
    EXPECT_EQ(cfg.at("/cluster/shared_storage"_json_pointer), json({{"type", "velmorfs"}}));
    // The block sits at top level, not inside the node's own entry.
    EXPECT_FALSE(cfg.at("node0").contains("blockserver"));
    // Edge node 1 has no storage-server flag, so its document gets no block.
    EXPECT_FALSE(document(node_caller(home, edge, 1), "10.0.0.1").contains("blockserver"));
}

TEST_F(NodeConfigDocumentTest, NodesAreKeyedByIndexAndOnlyTheCallersCluster) {
    tx().exec("UPDATE nodes SET node_index=10 WHERE node_id=?", edge.node_ids[2]);
    const json cfg = document(agent, "192.168.0.0");
    std::vector<std::string> keys;
    for (const auto& [key, value] : cfg.items()) keys.push_back(key);
    // Node entries are keyed node<node_index>, not by position; the keys come out in sorted text
    // order, so node10 follows node1.
    EXPECT_EQ(keys, (std::vector<std::string>{"cluster", "local_node", "node0", "node1", "node10", "node_tls"}));
    EXPECT_EQ(cfg.at("/cluster/uuid"_json_pointer), edge.cluster_uuid);

    // A node whose stored cluster is not the one it authenticated with is refused.
    const Auth forged = Auth::for_node(far.cluster_id, edge.node_ids[0], home.entity_id, home.project_id);
    // A node id paired with another cluster's id fails authentication.
    EXPECT_EQ(error_of([&] { document(forged, "192.168.0.0"); }), "Auth Error");
    // A stored address with blanks matches only the same text.
    Node::update_node_ips(tx(), edge.node_ids[1], " 10.0.0.1", "");
    EXPECT_EQ(error_of([&] { document(node_caller(home, edge, 1), "10.0.0.1"); }), "Node config mismatch");
}

}  // namespace
}  // namespace jix::testing
