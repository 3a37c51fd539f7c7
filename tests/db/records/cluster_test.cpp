/*
 * Checks the Cluster record's static accessors against a live database through the ClusterTest
 * fixture. The tests cover the defaults of a new cluster, project scoping of readers and writers,
 * and lookups that join nodes and their specs. They also cover name matching under the table
 * collation, the storage-server minimum for VelmorFS, shared storage and LMP override settings,
 * listings, and last-seen updates. Tenants and clusters come from add_tenant and add_cluster. Raw
 * SQL sets states that Cluster offers no call for, and error_of turns failures into their message
 * text.
 */
#include "jixshared/records/cluster.hpp"

#include "jixshared/records/node.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/util/clock.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using ClusterRecordTest = ClusterTest;

TEST_F(ClusterRecordTest, NewClusterStartsWithItsDefaults) {
    const auto project = add_tenant("acme");
    const std::int64_t before = now_unix();
    // The third argument is the number of nodes to add, and the zone is what get_timezone returns
    // below.
    const auto cluster = add_cluster(project, "edge", 2, "Europe/London");

    const auto list = Cluster::get_by_project(tx(), project.project_id);
    ASSERT_EQ(list.size(), 1u);
    const auto& row = list.front();
    EXPECT_EQ(row.cluster_uuid, cluster.cluster_uuid);
    EXPECT_EQ(row.cluster_tz, "Europe/London");
    EXPECT_EQ(row.velmorfs_config, 0);
    EXPECT_EQ(row.cluster_ip, std::nullopt);
    // The two nodes do not show in the warning, critical and normal counts, which all start at
    // zero.
    EXPECT_EQ(row.warning_nodes + row.critical_nodes + row.normal_nodes, 0);
    // last_updated is stamped at creation, while last_seen_tstamp stays 0 until something reports
    // the cluster as seen.
    EXPECT_GE(row.last_updated, before);
    EXPECT_EQ(row.last_seen_tstamp, 0);
    EXPECT_EQ(Cluster::get_shared_storage_config_by_uuid(tx(), cluster.cluster_uuid, project.project_id),
              ClusterSharedStorageConfig{});
    // The third field of the view is false here: with no override, it follows the new tenant's
    // project default.
    EXPECT_EQ(Cluster::get_lmp_override_view_by_uuid(tx(), cluster.cluster_uuid, project.project_id),
              (ClusterLmpOverrideView{cluster.cluster_uuid, std::nullopt, false}));
    EXPECT_EQ(Cluster::get_timezone(tx(), cluster.cluster_id), "Europe/London");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterRecordTest, AnotherProjectsClusterReadsAsAbsent) {
    const auto owner = add_tenant("acme");
    const auto cluster = add_cluster(owner, "edge", 4);
    // Storage servers are switched on so that the zero count below comes from the project check,
    // not from a cluster without storage.
    for (const auto node_id : cluster.node_ids)
        tx().exec("UPDATE nodes SET is_storage_server=1 WHERE node_id=?", node_id);
    const auto stranger = add_tenant("other").project_id;
    const auto& uuid = cluster.cluster_uuid;

    EXPECT_EQ(error_of([&] { Cluster::get_by_uuid(tx(), uuid, stranger, false); }), "Cluster not found");
    EXPECT_EQ(error_of([&] { Cluster::get_by_name(tx(), "edge", stranger); }), "Cluster not found");
    EXPECT_EQ(error_of([&] { Cluster::get_cluster_id_by_uuid(tx(), uuid, stranger); }), "Failed to get cluster");
    EXPECT_EQ(error_of([&] { Cluster::get_cluster_ip(tx(), uuid, stranger); }), "Failed to get cluster");
    // Each reader answers a foreign cluster with its own message, and the shared-storage reader
    // uses the generic "Invalid request".
    EXPECT_EQ(error_of([&] { Cluster::get_shared_storage_config_by_uuid(tx(), uuid, stranger); }), "Invalid request");
    EXPECT_EQ(error_of([&] { Cluster::get_lmp_override_view_by_uuid(tx(), uuid, stranger); }), "Cluster not found");
    EXPECT_EQ(error_of([&] { Cluster::set_velmorfs_config_by_uuid(tx(), uuid, stranger, true); }),
              "Failed to get cluster");
    // These three readers return zero, false or empty instead of throwing.
    EXPECT_EQ(Cluster::count_storage_enabled_nodes_by_uuid(tx(), uuid, stranger), 0u);
    EXPECT_EQ(Cluster::get_velmorfs_config_and_count(tx(), uuid, stranger), std::make_pair(false, std::uint64_t{0}));
    EXPECT_FALSE(Cluster::exists_by_name(tx(), "edge", stranger, std::nullopt));
    EXPECT_TRUE(Cluster::get_by_project(tx(), stranger).empty());

    // Writers scoped by project change nothing for a stranger.
    Cluster::update_by_id(tx(), "taken", "over", "UTC", cluster.cluster_id, stranger);
    Cluster::update_cluster_ip(tx(), cluster.cluster_id, stranger, "10.0.0.9");
    Cluster::set_lmp_enabled_override_by_uuid(tx(), uuid, stranger, true);
    Cluster::set_shared_storage_config_by_uuid(tx(), uuid, stranger, SharedStorageType::Nfs, "nfs", 1);
    EXPECT_EQ(Cluster::get_by_uuid(tx(), uuid, owner.project_id, false)["cluster_name"], "edge");
    EXPECT_EQ(Cluster::get_cluster_ip(tx(), uuid, owner.project_id), std::nullopt);
    EXPECT_EQ(Cluster::get_lmp_override_view_by_uuid(tx(), uuid, owner.project_id).lmp_enabled_override, std::nullopt);
    EXPECT_EQ(Cluster::get_shared_storage_config_by_uuid(tx(), uuid, owner.project_id), ClusterSharedStorageConfig{});
}

TEST_F(ClusterRecordTest, LookupWithNodesAndSpecs) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge", 2);
    // Empty items in the comma-separated frontend list are dropped, and an empty backend string
    // becomes an empty array.
    Node::update_node_ips(tx(), cluster.node_ids[0], "10.0.0.1,,10.0.0.2,", "");
    NodeSpecs specs;
    specs.cpu_cores = 8;
    specs.store(tx(), cluster.node_ids[1]);
    // A last-seen time beyond 32 bits reads back whole.
    const std::int64_t far = std::int64_t{1} << 33;
    tx().exec("UPDATE clusters SET last_seen_tstamp=? WHERE cluster_id=?", far, cluster.cluster_id);

    // Passing true asks for each node's specs along with the node list.
    const auto json = Cluster::get_by_uuid(tx(), cluster.cluster_uuid, project.project_id, true);
    EXPECT_EQ(json["last_seen_tstamp"], far);
    EXPECT_EQ(json["velmorfs_config"], false);
    ASSERT_EQ(json["nodes"].size(), 2u);
    // The order of nodes in the array is not fixed, so the two nodes are picked by node_index.
    const auto& first = json["nodes"][0]["node_index"] == 0 ? json["nodes"][0] : json["nodes"][1];
    const auto& second = json["nodes"][0]["node_index"] == 0 ? json["nodes"][1] : json["nodes"][0];
    EXPECT_EQ(first["frontend_ips"], nlohmann::json({"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(first["backend_ips"], nlohmann::json::array());
    // A node without a name reads as "-".
    EXPECT_EQ(first["node_name"], "-");
    EXPECT_TRUE(first["specs"].is_null());
    EXPECT_EQ(second["specs"]["cpu_cores"], 8);
    // node_id is kept out of each node's JSON.
    EXPECT_FALSE(first.contains("node_id"));

    EXPECT_EQ(Cluster::get_by_project(tx(), project.project_id).front().last_seen_tstamp, far);
    const auto by_name = Cluster::get_by_name(tx(), "edge", project.project_id);
    EXPECT_EQ(by_name["cluster_uuid"], cluster.cluster_uuid);
    // The lookup by name leaves the specs key out altogether, while get_by_uuid with true gives a
    // node without specs a null.
    EXPECT_FALSE(by_name["nodes"][0].contains("specs"));
}

TEST_F(ClusterRecordTest, NamesAreFoundWithTheirExclusion) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge");
    // The last argument excludes one cluster id. Excluding the cluster itself hides its own name,
    // and excluding any other id still finds it.
    EXPECT_TRUE(Cluster::exists_by_name(tx(), "edge", project.project_id, std::nullopt));
    EXPECT_FALSE(Cluster::exists_by_name(tx(), "edge", project.project_id, cluster.cluster_id));
    EXPECT_TRUE(Cluster::exists_by_name(tx(), "edge", project.project_id, cluster.cluster_id + 1));
    EXPECT_FALSE(Cluster::exists_by_name(tx(), "core", project.project_id, std::nullopt));
}

// Tables get the server's defaults, as on a management node (utf8mb4, utf8mb4_general_ci): a name outside Latin-1,
// with a character outside the Basic Multilingual Plane too, is stored, compared and read back unchanged.
TEST_F(ClusterRecordTest, NameOutsideLatin1RoundTrips) {
    const auto rows = tx().query(
        "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        "clusters");
    // Exactly one clusters table must exist in the current schema for the collation check to be
    // meaningful.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().get_string(0), "utf8mb4_general_ci");

    const std::string name = "Zürich-東京-🏔";
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, name);
    EXPECT_EQ(Cluster::get_by_uuid(tx(), cluster.cluster_uuid, project.project_id, false).value("cluster_name", ""),
              name);
    EXPECT_EQ(Cluster::get_by_name(tx(), name, project.project_id).value("cluster_uuid", ""), cluster.cluster_uuid);
    EXPECT_EQ(Cluster::get_by_project(tx(), project.project_id).at(0).cluster_name, name);
    // The collation folds case beyond ASCII.
    EXPECT_TRUE(Cluster::exists_by_name(tx(), "ZÜRICH-東京-🏔", project.project_id, std::nullopt));
    // A reordered name does not match: the folding changes case, not the order of characters.
    EXPECT_FALSE(Cluster::exists_by_name(tx(), "Zürich-京東-🏔", project.project_id, std::nullopt));
}

TEST_F(ClusterRecordTest, VelmorFsNeedsFourStorageServersToSwitchOn) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge", 5);
    // Only three of the five nodes become storage servers, one short of the minimum.
    for (int i = 0; i < 3; ++i) tx().exec("UPDATE nodes SET is_storage_server=1 WHERE node_id=?", cluster.node_ids[i]);
    EXPECT_EQ(
        error_of([&] { Cluster::set_velmorfs_config_by_uuid(tx(), cluster.cluster_uuid, project.project_id, true); }),
        "VelmorFS requires at least 4 nodes with storage server enabled");
    tx().exec("UPDATE nodes SET is_storage_server=1 WHERE node_id=?", cluster.node_ids[3]);
    // The fourth storage server allows the switch, and the count comes back together with the
    // flag.
    Cluster::set_velmorfs_config_by_uuid(tx(), cluster.cluster_uuid, project.project_id, true);
    EXPECT_EQ(Cluster::get_velmorfs_config_and_count(tx(), cluster.cluster_uuid, project.project_id),
              std::make_pair(true, std::uint64_t{4}));
    // Switching off succeeds with no storage servers at all, so the minimum applies only to
    // switching on.
    tx().exec("UPDATE nodes SET is_storage_server=0 WHERE cluster_id=?", cluster.cluster_id);
    Cluster::set_velmorfs_config_by_uuid(tx(), cluster.cluster_uuid, project.project_id, false);
    EXPECT_EQ(Cluster::get_velmorfs_config_and_count(tx(), cluster.cluster_uuid, project.project_id).first, false);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterRecordTest, SharedStorageSettingsAndStoredValuesOutOfRange) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge");
    const auto& uuid = cluster.cluster_uuid;
    const auto pid = project.project_id;

    Cluster::set_shared_storage_config_by_uuid(tx(), uuid, pid, SharedStorageType::Nfs, "nfs.example", 3);
    EXPECT_EQ(Cluster::get_shared_storage_config_by_uuid(tx(), uuid, pid),
              (ClusterSharedStorageConfig{SharedStorageType::Nfs, "nfs.example", 3}));
    // Choosing VelmorFS drops the NFS settings: the host given is ignored, and the options read
    // back as 0.
    Cluster::set_shared_storage_config_by_uuid(tx(), uuid, pid, SharedStorageType::VelmorFs, "ignored", 2);
    EXPECT_EQ(Cluster::get_shared_storage_config_by_uuid(tx(), uuid, pid),
              (ClusterSharedStorageConfig{SharedStorageType::VelmorFs, std::nullopt, 0}));
    EXPECT_TRUE(log_lines().empty());

    // NFS options of 4 are refused and logged once. Since 3 was accepted above, 3 is the largest
    // valid value.
    EXPECT_EQ(
        error_of([&] { Cluster::set_shared_storage_config_by_uuid(tx(), uuid, pid, SharedStorageType::Nfs, "n", 4); }),
        "Invalid request");
    EXPECT_EQ(log_lines().size(), 1u);

    // Stored values are checked again on read. Options of 4 are refused as on write, and a stored
    // type of 3 is refused with its value in the message.
    tx().exec("UPDATE clusters SET shared_storage_type=0, nfs_options=4 WHERE cluster_id=?", cluster.cluster_id);
    EXPECT_EQ(error_of([&] { Cluster::get_shared_storage_config_by_uuid(tx(), uuid, pid); }), "Invalid request");
    tx().exec("UPDATE clusters SET shared_storage_type=3, nfs_options=0 WHERE cluster_id=?", cluster.cluster_id);
    EXPECT_EQ(error_of([&] { Cluster::get_shared_storage_config_by_uuid(tx(), uuid, pid); }),
              "Invalid shared_storage_type: 3");
}

TEST_F(ClusterRecordTest, ClusterIpAndLmpOverrideRoundTrip) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge");
    Cluster::update_cluster_ip(tx(), cluster.cluster_id, project.project_id, "10.0.0.5");
    EXPECT_EQ(Cluster::get_cluster_ip(tx(), cluster.cluster_uuid, project.project_id), "10.0.0.5");
    // Passing nullopt clears the IP, and the IP then reads back as absent.
    Cluster::update_cluster_ip(tx(), cluster.cluster_id, project.project_id, std::nullopt);
    EXPECT_EQ(Cluster::get_cluster_ip(tx(), cluster.cluster_uuid, project.project_id), std::nullopt);

    // The project default is switched on so that the override and the default disagree.
    tx().exec("UPDATE projects SET lmp_enabled_default=1 WHERE project_id=?", project.project_id);
    Cluster::set_lmp_enabled_override_by_uuid(tx(), cluster.cluster_uuid, project.project_id, false);
    // The third field is the effective setting, the override when one is set and otherwise the
    // project default. With the override false and the default 1, the result is false. With no
    // override, it is true.
    EXPECT_EQ(Cluster::get_lmp_override_view_by_uuid(tx(), cluster.cluster_uuid, project.project_id),
              (ClusterLmpOverrideView{cluster.cluster_uuid, false, false}));
    Cluster::set_lmp_enabled_override_by_uuid(tx(), cluster.cluster_uuid, project.project_id, std::nullopt);
    EXPECT_EQ(Cluster::get_lmp_override_view_by_uuid(tx(), cluster.cluster_uuid, project.project_id),
              (ClusterLmpOverrideView{cluster.cluster_uuid, std::nullopt, true}));
}

TEST_F(ClusterRecordTest, ListsByEntityAndLicenceUsageAcrossEntities) {
    const auto acme = add_entity("acme");
    const auto web = add_project(acme, "web");
    const auto db = add_project(acme, "db");
    const auto other = add_tenant("other");
    // Clusters are added in non-alphabetical order, so the sort check below cannot pass on
    // insertion order alone.
    add_cluster(web, "zulu");
    add_cluster(db, "alpha");
    add_cluster(other, "mike");

    // Clusters of both of the entity's projects are listed, and the other tenant's cluster is not.
    EXPECT_EQ(Cluster::get_by_entity(tx(), acme.entity_id).size(), 2u);
    std::vector<std::string> names;
    for (const auto& row : Cluster::get_all_license_usage(tx())) names.push_back(row.cluster_name);
    // Other tests of this process may have left clusters behind only in rolled-back transactions.
    EXPECT_THAT(names, ::testing::IsSupersetOf({"alpha", "mike", "zulu"}));
    // License usage spans all entities and comes back sorted by cluster name.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ClusterRecordTest, UnknownIdsAndLastSeen) {
    // An id with no cluster row makes get_timezone fail.
    EXPECT_EQ(error_of([&] { Cluster::get_timezone(tx(), 999999); }), "Cluster not found");
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge");
    const std::int64_t before = now_unix();
    Cluster::update_last_seen_to_now_by_id(tx(), cluster.cluster_id);
    // update_last_seen_to_now_by_id stamps a time no earlier than the moment taken just before the
    // call.
    EXPECT_GE(Cluster::get_by_project(tx(), project.project_id).front().last_seen_tstamp, before);
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace jix::testing
