/*
 * Exercises the node record functions on the shared cluster fixture: placeholder nodes made with a
 * cluster, reads scoped to the owning project, the cluster-size rule for storage servers, the
 * field writers and readers, online counts and the comma splitter for IP lists. Tenants and
 * clusters come from the fixture, and results are read back through Node calls or raw SQL on the
 * nodes table. Most tests end on log_lines(), which separates failures that are logged from those
 * that are only raised.
 */
#include "jixshared/records/node.hpp"

#include "jixshared/util/clock.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using NodeRecordTest = ClusterTest;

// A cluster made with three nodes gets three placeholder rows, indexed 0, 1 and 2, each with its
// own UUID.
TEST_F(NodeRecordTest, NewNodesAreEmptyPlaceholders) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge", 3);

    auto nodes = Node::get_nodes_by_cluster(tx(), cluster.cluster_uuid);
    ASSERT_EQ(nodes.size(), 3u);
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.node_index < b.node_index; });
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(nodes[i].node_index, i);
    EXPECT_NE(nodes[0].node_uuid, nodes[1].node_uuid);

    const auto& node = nodes[0];
    EXPECT_EQ(node.node_name, "-");
    // The placeholder list reads back as one empty string, the same result split_ip_list("", true)
    // gives in the last test.
    EXPECT_EQ(node.frontend_ips, std::vector<std::string>{""});
    EXPECT_EQ(node.last_seen_tstamp, 0);
    // The doubled braces are fmt escapes for literal JSON braces, and only the UUID is formatted
    // in; this node is not a storage server and has no blockserver key.
    EXPECT_EQ(node.to_config_json(), nlohmann::json::parse(fmt::format(R"({{"backend_ips": [""], "frontend_ips": [""],
        "is_storage_server": false, "last_seen_tstamp": 0, "node_descr": "", "node_index": 0, "node_name": "-",
        "node_uuid": "{}", "placement_tag_mask": 0}})",
                                                                       node.node_uuid)));
    // get_ips_by_id turns the same empty lists into two empty vectors, so this reader drops empty
    // items.
    EXPECT_EQ(Node::get_ips_by_id(tx(), node.node_id),
              (std::pair<std::vector<std::string>, std::vector<std::string>>{}));
    // The project-scoped JSON has its own shape: frontend_ips is an empty array and node_index is
    // left out.
    const auto json = Node::get_by_uuid(tx(), node.node_uuid, project.project_id);
    EXPECT_EQ(json["frontend_ips"], nlohmann::json::array());
    EXPECT_FALSE(json.contains("node_index"));
    EXPECT_TRUE(log_lines().empty());
}

// Both projects belong to one entity, so every failure below comes from the project check alone.
TEST_F(NodeRecordTest, AnotherProjectsNodeReadsAsUnknown) {
    const auto entity = add_entity("acme");
    const auto owner = add_project(entity, "web");
    const auto sibling = add_project(entity, "db");  // same entity, other project
    const auto cluster = add_cluster(owner, "edge", 4);
    const auto uuid = node_uuid(cluster.node_ids[0]);
    const auto pid = sibling.project_id;

    struct Case {
        std::function<void()> call;
        std::string error;
    };
    // Each call is paired with the message it raises; set_node_storage_server fails with the same
    // text as get_node_id_by_uuid.
    const Case cases[] = {
        {[&] { Node::get_node_id_by_uuid(tx(), uuid, pid); }, "Failed to get node"},
        {[&] { Node::get_placement_tag_mask_by_uuid(tx(), uuid, pid); }, "Failed to get node placement tags"},
        {[&] { Node::get_is_storage_server_by_uuid(tx(), uuid, pid); }, "Failed to get storage server status"},
        {[&] { Node::get_by_uuid(tx(), uuid, pid); }, "Node not found"},
        {[&] { Node::set_node_storage_server(tx(), uuid, pid, true); }, "Failed to get node"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error);
    EXPECT_EQ(log_lines().size(), std::size(cases));
    // With the owning project the same UUID resolves, so the refusals above are not caused by a
    // bad UUID.
    EXPECT_EQ(Node::get_node_id_by_uuid(tx(), uuid, owner.project_id), cluster.node_ids[0]);
}

TEST_F(NodeRecordTest, StorageServerNeedsFourNodesEitherWay) {
    const auto project = add_tenant("acme");
    const auto small = add_cluster(project, "small", 3);
    const auto uuid = node_uuid(small.node_ids[0]);
    // Disabling is refused as well as enabling, so the check looks at the cluster size and not at
    // the requested value.
    for (const bool enable : {true, false}) {
        EXPECT_EQ(error_of([&] { Node::set_node_storage_server(tx(), uuid, project.project_id, enable); }),
                  "VelmorFS needs at least 4 nodes per cluster to configure storage servers");
    }
    const auto big = add_cluster(project, "big", 4);
    const auto big_uuid = node_uuid(big.node_ids[3]);
    Node::set_node_storage_server(tx(), big_uuid, project.project_id, true);
    EXPECT_TRUE(Node::get_is_storage_server_by_uuid(tx(), big_uuid, project.project_id));

    const auto info = Node::get_nodes_by_cluster(tx(), big.cluster_uuid);
    const auto server = std::find_if(info.begin(), info.end(), [](const auto& n) { return n.is_storage_server; });
    ASSERT_NE(server, info.end());
    // Once marked, the node's config JSON carries a blockserver object with fixed engine, network,
    // path and port values.
    EXPECT_EQ(server->to_config_json()["blockserver"],
              nlohmann::json::parse(
                  R"({"engine": "rocksdb", "network": "backend", "path": "/var/lib/velmorfs", "port": 14990})"));
}

TEST_F(NodeRecordTest, WritersAndReaders) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge", 1);
    const auto id = cluster.node_ids[0];
    const auto uuid = node_uuid(id);

    // The frontend list holds empty items between and after its commas, to show which readers keep
    // them.
    Node::update_node_ips(tx(), id, "10.0.0.1,,10.0.0.2,", "192.168.0.1");
    // get_ips_by_id drops the empty items: four comma-separated parts give two addresses, while
    // the record field below keeps all four.
    EXPECT_EQ(Node::get_ips_by_id(tx(), id).first, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(Node::get_nodes_by_cluster(tx(), cluster.cluster_uuid)[0].frontend_ips,
              (std::vector<std::string>{"10.0.0.1", "", "10.0.0.2", ""}));
    Node::update_node_descr(tx(), id, "rack 3");
    Node::set_placement_tag_mask(tx(), id, 0x8001);
    // The mask written by node id reads back unchanged through the UUID and project lookup.
    EXPECT_EQ(Node::get_placement_tag_mask_by_uuid(tx(), uuid, project.project_id), 0x8001u);

    Node::update_node_name_if_changed(tx(), id, "host-a");
    Node::update_node_name_if_changed(tx(), id, "host-a");  // unchanged: no row changes, no error
    EXPECT_EQ(Node::get_by_uuid(tx(), uuid, project.project_id)["node_name"], "host-a");

    const std::int64_t before = now_unix();
    Node::update_last_seen_to_now_by_id(tx(), id);
    EXPECT_GE(Node::get_last_seen_by_id(tx(), id).value(), before);
    // An unknown node id gives an empty optional rather than an error.
    EXPECT_EQ(Node::get_last_seen_by_id(tx(), 999999), std::nullopt);

    const auto meta = Node::get_cluster_meta_by_node_id(tx(), id);
    EXPECT_EQ(meta.cluster_uuid, cluster.cluster_uuid);
    EXPECT_EQ(meta.node_count, 1u);
    // Unlike get_last_seen_by_id, this lookup raises for an unknown id, and the check below shows
    // it logs nothing.
    EXPECT_EQ(error_of([&] { Node::get_cluster_meta_by_node_id(tx(), 999999); }), "Failed to get node");
    EXPECT_TRUE(log_lines().empty());
}

// Node 0 was seen 100 seconds ago, node 1 121 seconds ago and node 2 still holds the placeholder
// 0, so only node 0 counts as online.
TEST_F(NodeRecordTest, OnlineMeansSeenWithinTheLast120Seconds) {
    const auto entity = add_entity("acme");
    const auto project = add_project(entity, "web");
    const auto cluster = add_cluster(project, "edge", 3);
    // Far enough from the edge that a clock tick between the update and the count cannot flip the result.
    const std::int64_t now = now_unix();
    tx().exec("UPDATE nodes SET last_seen_tstamp=? WHERE node_id=?", now - 100, cluster.node_ids[0]);
    tx().exec("UPDATE nodes SET last_seen_tstamp=? WHERE node_id=?", now - 121, cluster.node_ids[1]);
    // The second tenant's two-node cluster must not enter any count below.
    add_cluster(add_tenant("other"), "edge", 2);

    EXPECT_EQ(Node::get_nodes_count_by_cluster_id(tx(), cluster.cluster_id), 3u);
    // {3, 1}: three nodes in the project, one of them within the 120-second window.
    EXPECT_EQ(Node::get_nodes_count_by_project_uuid(tx(), project.project_uuid, entity.entity_id), (NodeCounts{3, 1}));
    EXPECT_EQ(Node::get_nodes_count_by_entity_id(tx(), entity.entity_id), (NodeCounts{3, 1}));
    EXPECT_EQ(error_of([&] { Node::get_nodes_count_by_project_uuid(tx(), "no-such-project", entity.entity_id); }),
              "No project");
    // Another entity's project is no project to this caller, even though it exists.
    const auto stranger = add_entity("stranger");
    EXPECT_EQ(error_of([&] { Node::get_nodes_count_by_project_uuid(tx(), project.project_uuid, stranger.entity_id); }),
              "No project");
}

TEST(SplitIpList, CutsAtEveryCommaAndNothingElse) {
    EXPECT_EQ(split_ip_list("", true), std::vector<std::string>{""});
    EXPECT_TRUE(split_ip_list("", false).empty());
    // A trailing comma yields a trailing empty item; with false it is dropped along with the inner
    // one.
    EXPECT_EQ(split_ip_list("a,,b,", true), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split_ip_list("a,,b,", false), (std::vector<std::string>{"a", "b"}));
    // Spaces and semicolons are neither separators nor trimmed.
    EXPECT_EQ(split_ip_list(" a ;b", false), std::vector<std::string>{" a ;b"});
}

}  // namespace
}  // namespace jix::testing
