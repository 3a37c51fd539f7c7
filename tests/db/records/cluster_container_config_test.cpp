/*
 * Tests the per-cluster container setting for images on shared storage. A cluster made by the
 * fixture starts with it on, and the setter switches it off. Reading an unknown cluster by id
 * throws, while reading by UUID yields false, and a second create is refused with a logged
 * duplicate-key error. The node interface loader is checked to group a cluster's interfaces by
 * node, ascending by node, leaving out other clusters' nodes.
 */
#include "jixshared/records/cluster_container_config.hpp"

#include "jixshared/records/cluster_network.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using ClusterContainerConfigTest = ClusterTest;

TEST_F(ClusterContainerConfigTest, NewClusterKeepsImagesOnSharedUntilSwitchedOff) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    EXPECT_TRUE(ClusterContainerConfig::get_by_cluster_id(tx(), cluster.cluster_id).images_on_shared);
    // The read by id and the read by UUID agree on the stored value.
    EXPECT_TRUE(ClusterContainerConfig::get_images_on_shared_by_cluster_uuid(tx(), cluster.cluster_uuid));

    ClusterContainerConfig::set_by_cluster_id(tx(), cluster.cluster_id, false);
    EXPECT_EQ(ClusterContainerConfig::get_by_cluster_id(tx(), cluster.cluster_id).to_json(),
              nlohmann::json({{"images_on_shared", false}}));
    EXPECT_FALSE(ClusterContainerConfig::get_images_on_shared_by_cluster_uuid(tx(), cluster.cluster_uuid));
    // Successful reads and writes log nothing.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterContainerConfigTest, MissingRowsAndDuplicates) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    EXPECT_FALSE(ClusterContainerConfig::get_images_on_shared_by_cluster_uuid(tx(), "no-such-cluster"));
    EXPECT_EQ(error_of([&] { ClusterContainerConfig::get_by_cluster_id(tx(), 999999); }),
              "Unknown cluster (container config not found)");
    ClusterContainerConfig::set_by_cluster_id(tx(), 999999, true);  // no row: nothing changes, no error
    EXPECT_TRUE(log_lines().empty());

    // The fixture already created this cluster's row, so another create hits the duplicate key.
    // The logged line carries the server's duplicate-key error 1062.
    EXPECT_EQ(error_of([&] { ClusterContainerConfig::create(tx(), cluster.cluster_id); }),
              "Failed to create cluster container config");
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_THAT(
        log_lines()[0],
        ::testing::HasSubstr("Could not ClusterContainerConfig::create, unable to execute statement: ERROR 1062"));
}

TEST_F(ClusterContainerConfigTest, InterfacesAreGroupedByNodeInAscendingOrder) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge", 3);
    const auto other = add_cluster(add_tenant("other"), "edge", 1);
    const auto add_iface = [&](std::uint64_t node_id, std::string_view ip, int prefix) {
        tx().exec("INSERT INTO node_interfaces (node_id, ip, cidr_prefix) VALUES (?, ?, ?)", node_id, ip, prefix);
    };
    // Interfaces are added out of node order, node 1 gets none, and another cluster's node gets
    // one. The expected result lists node 0 then node 2, with node 2's two interfaces in order,
    // and leaves out nodes without interfaces.
    add_iface(cluster.node_ids[2], "10.0.0.3", 24);
    add_iface(cluster.node_ids[0], "10.0.0.1", 24);
    add_iface(cluster.node_ids[2], "192.168.1.3", 16);
    add_iface(other.node_ids[0], "10.0.0.9", 24);

    const std::vector<ClusterNodeInfo> expected{
        {cluster.node_ids[0], {{"10.0.0.1", 24}}},
        {cluster.node_ids[2], {{"10.0.0.3", 24}, {"192.168.1.3", 16}}},
    };
    EXPECT_EQ(ClusterNetwork::load_cluster_node_interfaces(tx(), cluster.cluster_id), expected);
    // An unknown cluster gives an empty list rather than an error.
    EXPECT_TRUE(ClusterNetwork::load_cluster_node_interfaces(tx(), 999999).empty());
}

}  // namespace
}  // namespace jix::testing
