// The list methods read what they list with a fixed number of statements, one per kind of row, however many rows
// they list, and answer exactly what reading the rows one at a time answers. Statements are counted with the
// session's own counter of the prepared statements the server ran for it (every statement of a record is one; the
// client's own checks, such as the one after a statement prepared inside a transaction, are not).
#include <fmt/format.h>

#include "corvane/handlers/dashboard_handlers.hpp"
#include "corvane/handlers/node_handlers.hpp"
#include "corvane/handlers/profile_handlers.hpp"
#include "jixshared/records/cluster_container_config.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_web_access.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/records/workload.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::ClusterHandlers;
using nlohmann::json;
using Handler = json (*)(db::Tx&, const Auth&, const json&);

class ListStatementsTest : public UnitHandlerTest {
protected:
    // How many statements `call` ran on the test's connection.
    template <class F>
    std::uint64_t statements_of(F&& call) {
        const std::uint64_t before = executed();
        call();
        // The second reading counts itself once more than the first.
        return executed() - before - 1;
    }

    std::uint64_t executed() {
        return tx()
            .query_first(
                "SELECT CAST(VARIABLE_VALUE AS UNSIGNED) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
                "'COM_STMT_EXECUTE'")
            ->get_u64(0)
            .value();
    }

    // A cluster of the caller's project with `nodes` nodes, varied the way listings meet them: when it has four or
    // more, its second and last nodes are storage servers (so the storage flag does not follow the node order); its
    // first node has specifications stored twice (the older row is the node's) and its third none.
    std::string add_varied_cluster(const Auth& caller, const std::string& name, unsigned nodes) {
        const auto uuid = ClusterHandlerTest::create(caller, name, nodes);
        const auto listed = Node::get_nodes_by_cluster(tx(), uuid);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (i == 2) continue;
            NodeSpecs specs;
            specs.serial_number = fmt::format("SN-{}-{}", name, i);
            specs.cpu_cores = i + 1;
            specs.store(tx(), listed[i].node_id);
            if (i == 0) {
                specs.serial_number += "-later";
                specs.store_as_new(tx(), listed[i].node_id);
            }
        }
        if (listed.size() >= 4) {
            for (const std::size_t i : {std::size_t{1}, listed.size() - 1})
                Node::set_node_storage_server(tx(), listed[i].node_uuid, caller.project_id, true);
        }
        return uuid;
    }

    // The cluster list as reading each cluster's nodes, each node's specifications and each cluster's flag one at a
    // time builds it.
    json clusters_row_by_row(const std::vector<ClusterListRow>& rows) {
        json clusters = json::array();
        for (const auto& row : rows) {
            json nodes = json::array();
            for (const auto& node : Node::get_nodes_by_cluster(tx(), row.cluster_uuid)) {
                auto entry = node.to_config_json();
                const auto specs = NodeSpecs::get_node_specs(tx(), node.node_id);
                entry["specs"] = specs ? specs->build_node_specs_json() : json(nullptr);
                nodes.push_back(std::move(entry));
            }
            clusters.push_back({
                {"cluster_uuid", row.cluster_uuid},
                {"cluster_name", row.cluster_name},
                {"cluster_descr", row.cluster_descr},
                {"cluster_tz", row.cluster_tz},
                {"velmorfs_config", row.velmorfs_config != 0},
                {"images_on_shared",
                 ClusterContainerConfig::get_images_on_shared_by_cluster_uuid(tx(), row.cluster_uuid)},
                {"cluster_ip", row.cluster_ip ? json(*row.cluster_ip) : json(nullptr)},
                {"warning_nodes", row.warning_nodes},
                {"critical_nodes", row.critical_nodes},
                {"normal_nodes", row.normal_nodes},
                {"last_updated", row.last_updated},
                {"last_seen_tstamp", row.last_seen_tstamp},
                {"nodes", std::move(nodes)},
            });
        }
        return {{"clusters", std::move(clusters)}};
    }
};

// Both cluster lists at two sizes, and a list of a single cluster: the same four statements (clusters, nodes,
// specifications, flags), and the reply of the row-by-row reading, with the other project's and the other tenant's
// clusters kept out as before.
TEST_F(ListStatementsTest, ClusterListsRunFourStatementsAtAnySize) {
    const auto lab_user = user_in(acme, lab);
    add_varied_cluster(lab_user, "lab-one", 5);
    add_varied_cluster(bob, "theirs", 4);
    struct Case {
        const char* what;
        Handler handler;
        const Auth* caller;
        std::function<std::vector<ClusterListRow>()> rows;
    };
    const Case cases[] = {
        {"project", &ClusterHandlers::get_clusters_by_project, &alice,
         [&] { return Cluster::get_by_project(tx(), home.project_id); }},
        {"entity", &ClusterHandlers::get_clusters_by_entity, &alice,
         [&] { return Cluster::get_by_entity(tx(), acme.entity_id); }},
        {"one-cluster project", &ClusterHandlers::get_clusters_by_project, &bob,
         [&] { return Cluster::get_by_project(tx(), away.project_id); }},
    };
    int made = 0;
    for (const unsigned clusters : {3u, 30u}) {
        for (; made < static_cast<int>(clusters); ++made)
            add_varied_cluster(alice, fmt::format("c{:02}", made), made % 3 == 0 ? 10 : made % 3);
        // One cluster lost its container configuration row, one keeps its images locally.
        tx().exec("DELETE FROM cluster_container_configs WHERE cluster_id = ?",
                  cluster_id_of(Cluster::get_by_project(tx(), home.project_id).front().cluster_uuid));
        ClusterContainerConfig::set_by_cluster_id(
            tx(), cluster_id_of(Cluster::get_by_project(tx(), home.project_id).back().cluster_uuid), false);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} list of {} clusters", c.what, clusters));
            json reply;
            EXPECT_EQ(statements_of([&] { reply = c.handler(tx(), *c.caller, json::object()); }), 4u);
            EXPECT_EQ(reply.dump(), clusters_row_by_row(c.rows()).dump());
        }
    }
}

TEST_F(ListStatementsTest, EmptyClusterListRunsOnlyItsClusterRead) {
    EXPECT_EQ(statements_of([&] {
                  EXPECT_EQ(ClusterHandlers::get_clusters_by_project(tx(), alice, json::object()),
                            (json{{"clusters", json::array()}}));
              }),
              1u);
}

// The node list of one cluster, and the cluster with its nodes' specifications, at 10 and at 250 nodes.
TEST_F(ListStatementsTest, NodesOfAClusterRunThreeStatementsAtAnySize) {
    for (const unsigned nodes : {10u, 250u}) {
        SCOPED_TRACE(nodes);
        const auto uuid = add_varied_cluster(alice, fmt::format("n{}", nodes), nodes);
        json expected = json::array();
        for (const auto& node : Node::get_nodes_by_cluster(tx(), uuid)) {
            auto entry = node.to_config_json();
            const auto specs = NodeSpecs::get_node_specs(tx(), node.node_id);
            entry["specs"] = specs ? specs->build_node_specs_json() : json(nullptr);
            expected.push_back(std::move(entry));
        }
        json reply;
        EXPECT_EQ(statements_of([&] {
                      reply = corvane::NodeHandlers::get_nodes_by_cluster_uuid(tx(), alice, {{"cluster_uuid", uuid}});
                  }),
                  3u);
        EXPECT_EQ(reply.dump(), json({{"nodes", expected}}).dump());

        // The cluster, its nodes, their specifications and the flag.
        EXPECT_EQ(statements_of([&] {
                      reply = ClusterHandlers::get_cluster_by_uuid(tx(), alice,
                                                                   {{"cluster_uuid", uuid}, {"with_specs", true}});
                  }),
                  4u);
        ASSERT_EQ(reply.at("nodes").size(), nodes);
        for (std::size_t i = 0; i < nodes; ++i) {
            const auto& node = reply.at("nodes").at(i);
            const auto specs = NodeSpecs::get_node_specs(
                tx(), Node::get_node_id_by_uuid(tx(), node.at("node_uuid").get<std::string>(), home.project_id));
            EXPECT_EQ(node.at("specs"), specs ? specs->build_node_specs_json() : json(nullptr)) << i;
        }
    }
}

// The unit list at two sizes: the units, their web access and their newest versions, whatever mix of versions and
// web access the units have; the reply is the one each unit read alone gives.
TEST_F(ListStatementsTest, UnitListRunsThreeStatementsAtAnySize) {
    create(bob, 1);
    int made = 0;
    for (const int units : {3, 40}) {
        SCOPED_TRACE(units);
        for (; made < units; ++made) {
            const auto uuid = create(alice, 1 + made % 3, {{"unit_name", fmt::format("u{:02}", made)}});
            const auto unit_id = unit_id_of(uuid);
            if (made % 2 == 0) {
                UnitWebAccess{
                    .unit_id = unit_id,
                    .hostname = fmt::format("u{}\\.example\\.com", made),
                    .hostname_exclude = made % 4 == 0 ? std::optional<std::string>("^admin\\.") : std::nullopt,
                    .ssl_cert = made % 4 == 0 ? std::optional<std::string>("CERT") : std::nullopt,
                    .ssl_key = made % 4 == 0 ? std::optional<std::string>("KEY") : std::nullopt,
                    .node_balancing = true,
                    .allow_http = made % 3 == 0,
                    .internal_port = static_cast<std::uint16_t>(8000 + made)}
                    .set(tx());
            }
            // Later versions, the newest frozen for some units: the list shows the newest one.
            for (int version = 2; version <= made % 4; ++version) {
                tx().exec("INSERT INTO unit_versions (unit_id, version, version_tags, frozen) VALUES (?, ?, ?, ?)",
                          unit_id, version, 0x10000 + version, made % 5 == 0 ? 1 : 0);
            }
        }
        json expected = json::array();
        for (const auto& listed : Unit::get_by_project_id(tx(), home.project_id)) {
            auto unit = Unit::get_by_unit_uuid(tx(), listed.unit_uuid, home.project_id);
            auto full = unit.to_full_json(tx());
            if (unit.web_access) full["web_access"] = unit.web_access->to_browser_json();
            expected.push_back(std::move(full));
        }
        json reply;
        EXPECT_EQ(statements_of([&] { reply = corvane::UnitHandlers::list(tx(), alice, json::object()); }), 3u);
        EXPECT_EQ(reply.dump(), json({{"units", expected}}).dump());
    }
}

// The profile list at two sizes: the profiles, their cluster assignments and their workloads, each profile's links
// in the order its own reads give them.
TEST_F(ListStatementsTest, ProfileListRunsThreeStatementsAtAnySize) {
    const auto first = ClusterHandlerTest::create(alice, "p-first");
    const auto second = ClusterHandlerTest::create(alice, "p-second");
    const auto workload_a = Workload::create(tx(), "wa", 1, "", home.project_id);
    const auto workload_b = Workload::create(tx(), "wb", 1, "", home.project_id);
    int made = 0;
    for (const int profiles : {2, 20}) {
        SCOPED_TRACE(profiles);
        for (; made < profiles; ++made) {
            const auto profile = Profile::create(tx(), fmt::format("p{:02}", made), std::nullopt, home.project_id);
            // Assignments and links in an order of their own, one of them twice.
            std::vector<std::string> clusters = {made % 2 ? first : second, made % 2 ? second : first};
            if (made % 3 == 0) clusters.push_back(clusters.front());
            Profile2Cluster::assign_to_clusters(
                tx(), profile.profile_uuid, home.project_id, clusters, std::vector<std::uint64_t>(clusters.size(), 3),
                std::vector<std::uint64_t>(clusters.size(), 1), std::vector<double>(clusters.size(), 1.5),
                std::vector<double>(clusters.size(), 0.1));
            if (made % 4 != 3) {
                Workload2Profile::assign_workloads_to_profile(
                    tx(), profile.profile_uuid,
                    made % 2 ? std::vector{workload_b.workload_uuid, workload_a.workload_uuid}
                             : std::vector{workload_a.workload_uuid},
                    home.project_id);
            }
        }
        json expected = json::array();
        for (const auto& listed : Profile::get_by_project_id(tx(), home.project_id))
            expected.push_back(Profile::get_by_profile_uuid(tx(), listed.profile_uuid, home.project_id).to_json());
        json reply;
        EXPECT_EQ(statements_of([&] { reply = corvane::ProfileHandlers::get_profiles(tx(), alice, json::object()); }),
                  3u);
        EXPECT_EQ(reply.at("profiles").dump(), expected.dump());
    }
}

// A dashboard's read at two sizes: the dashboard, its tiles and their projects' UUIDs, and no lock.
TEST_F(ListStatementsTest, DashboardReadRunsThreeStatementsAtAnySize) {
    User2Project{*alice.user_id, home.project_id}.store_as_new(tx());
    User2Project{*alice.user_id, lab.project_id}.store_as_new(tx());
    corvane::DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "global"}});
    for (const int tiles : {2, 20}) {
        SCOPED_TRACE(tiles);
        json placements = json::array();
        for (int i = 0; i < tiles; ++i) {
            placements.push_back(
                {{"x", i},
                 {"y", 0},
                 {"w", 1},
                 {"h", 1},
                 {"widget_type", "projects-table"},
                 {"tile_project_id", i % 3 == 2 ? json(nullptr) : json(i % 3 ? lab.project_uuid : home.project_uuid)}});
        }
        corvane::DashboardHandlers::create_dashboard_tiles(
            tx(), alice, {{"scope", "global"}, {"data", {{"placements", placements}}}});
        json reply;
        EXPECT_EQ(statements_of([&] {
                      reply = corvane::DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "global"}});
                  }),
                  3u);
        EXPECT_EQ(reply.at("data").at("placements"), placements);
    }
}

// Two reads of one user's dashboard at once: the second does not wait for the first to end.
TEST_F(ListStatementsTest, DashboardReadsOfOneUserDoNotWaitForEachOther) {
    corvane::DashboardHandlers::get_dashboard(tx(), alice, {{"scope", "global"}});
    tx().commit();
    auto first_lease = test_pool()->acquire();
    db::Tx first(*first_lease);
    const auto dashboard = corvane::DashboardHandlers::get_dashboard(first, alice, {{"scope", "global"}});
    auto second_lease = test_pool()->acquire();
    db::Tx second(*second_lease);
    // A wait for the first transaction's locks would end in an error after a second.
    second.exec("SET SESSION innodb_lock_wait_timeout = 1");
    EXPECT_EQ(corvane::DashboardHandlers::get_dashboard(second, alice, {{"scope", "global"}}), dashboard);
    second.exec("SET SESSION innodb_lock_wait_timeout = DEFAULT");
    second.commit();
    first.commit();
}

}  // namespace
}  // namespace jix::testing
