/*
 * Builds the rows the cluster record tests need. A tenant is a new entity with a project of the
 * same name. add_cluster stores the cluster with a fresh random UUID, then its reboot schedule in
 * the same time zone, its nodes, an all-empty note, container configuration and default web
 * access, in that order, all in the fixture's transaction. node_uuid and count read single values
 * with plain SQL.
 */
#include "tests/db/records/cluster_fixture.hpp"

#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_container_config.hpp"
#include "jixshared/records/cluster_default_web_access.hpp"
#include "jixshared/records/cluster_note.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/util/random.hpp"

namespace jix::testing {

Project ClusterTest::add_tenant(std::string_view name) {
    // The entity and its project share the given name.
    return add_project(add_entity(name), name);
}

TestCluster ClusterTest::add_cluster(const Project& project, std::string_view name, unsigned node_count,
                                     std::string_view tz) {
    TestCluster cluster;
    cluster.cluster_uuid = random::uuid_v4();
    cluster.cluster_id =
        Cluster::store_as_new(tx(), name, "a test cluster", cluster.cluster_uuid, project.project_id, tz);
    // The reboot schedule gets the cluster's own time zone.
    ClusterRebootSchedule::new_cluster_default(cluster.cluster_id, std::string(tz)).store(tx());
    for (unsigned i = 0; i < node_count; ++i)
        cluster.node_ids.push_back(Node::store_as_new(tx(), cluster.cluster_id, i));
    ClusterNote::create(tx(), cluster.cluster_id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt);
    ClusterContainerConfig::create(tx(), cluster.cluster_id);
    ClusterDefaultWebAccess::create(tx(), cluster.cluster_id);
    return cluster;
}

std::string ClusterTest::node_uuid(std::uint64_t node_id) {
    return tx().query_first("SELECT node_uuid FROM nodes WHERE node_id=?", node_id)->get_string(0).value();
}

std::uint64_t ClusterTest::count(std::string_view sql, std::uint64_t id) {
    // Reads the first column of the first row the query returns.
    return tx().query_first(sql, id)->get_u64(0).value();
}

}  // namespace jix::testing
