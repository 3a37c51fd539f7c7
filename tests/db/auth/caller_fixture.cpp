/*
 * Test helpers that write caller rows (clusters, nodes, access tokens, session tokens, passwords,
 * memberships) straight into the test's own transaction with SQL, and read back a user's email and
 * stored password. Clusters and nodes come back with their generated id and uuid, and a node needs
 * its cluster's id, so a cluster is added first.
 */
#include "tests/db/auth/caller_fixture.hpp"

#include "jixshared/records/user2project.hpp"
#include "jixshared/util/random.hpp"

namespace jix::testing {

CallerTest::Cluster CallerTest::add_cluster(std::uint64_t project_id) {
    // The id is 0 until the insert; the name is "cluster-" plus the uuid's first eight characters.
    Cluster cluster{0, random::uuid_v4()};
    tx().exec(
        "INSERT INTO clusters (cluster_uuid, cluster_name, project_id, cluster_descr, cluster_tz, velmorfs_config, "
        "cluster_ip, warning_nodes, critical_nodes, normal_nodes, last_updated, last_seen_tstamp, "
        "shared_storage_type, nfs_options) VALUES (?, ?, ?, '', 'UTC', 0, NULL, 0, 0, 0, 0, 0, 0, 0)",
        cluster.cluster_uuid, "cluster-" + cluster.cluster_uuid.substr(0, 8), project_id);
    // Read right after the insert, before any later insert on the same transaction replaces the
    // last id.
    cluster.cluster_id = tx().last_insert_id();
    return cluster;
}

CallerTest::Node CallerTest::add_node(const Cluster& cluster) {
    Node node{0, random::uuid_v4()};
    tx().exec(
        "INSERT INTO nodes (node_uuid, cluster_id, node_name, frontend_ips, backend_ips, node_index, node_descr, "
        "is_storage_server, placement_tag_mask, last_seen_tstamp) VALUES (?, ?, 'node', '', '', 0, '', 0, 0, 0)",
        node.node_uuid, cluster.cluster_id);
    node.node_id = tx().last_insert_id();
    return node;
}

void CallerTest::add_access_token(std::uint64_t user_id, std::uint64_t project_id, std::string_view token,
                                  std::int64_t expire) {
    tx().exec("INSERT INTO access_tokens (user_id, project_id, token, expire, descr) VALUES (?, ?, ?, ?, 'test')",
              user_id, project_id, token, expire);
}

void CallerTest::set_session_token(std::uint64_t user_id, std::string_view token) {
    // A user_id with no row updates nothing and raises no error here.
    tx().exec("UPDATE users SET session_token=? WHERE user_id=?", token, user_id);
}

void CallerTest::set_passwd(std::uint64_t user_id, std::string_view stored) {
    tx().exec("UPDATE users SET passwd=? WHERE user_id=?", stored, user_id);
}

void CallerTest::add_member(std::uint64_t user_id, std::uint64_t project_id) {
    User2Project{user_id, project_id}.store_as_new(tx());
}

std::string CallerTest::email_of(std::uint64_t user_id) {
    // Expects the user row to exist and its email to be non-NULL.
    return tx().query_first("SELECT email FROM users WHERE user_id=?", user_id)->get_string(0).value();
}

std::string CallerTest::passwd_of(std::uint64_t user_id) {
    return tx().query_first("SELECT passwd FROM users WHERE user_id=?", user_id)->get_string(0).value();
}

}  // namespace jix::testing
