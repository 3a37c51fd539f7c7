// Requests that decide a write on what they read, run many at once, each begun before any other one writes:
// the first reads of a dashboard, a removal of tiles beside a save, the first metrics of a cluster's nodes, the first
// save of settings kept in one row per key, an edit that keeps a stored password, an address added to an active node,
// identical assignments, and an agent's request beside a storage change of its cluster. Each round starts from the
// same stored state; every request must succeed (or be refused as the method says) and leave what the requests run
// one after the other would.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "corvane/handlers/container_registry_handlers.hpp"
#include "corvane/handlers/dashboard_handlers.hpp"
#include "corvane/handlers/node_handlers.hpp"
#include "corvane/handlers/workload_handlers.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_default_web_access.hpp"
#include "jixshared/records/cluster_note.hpp"
#include "jixshared/records/entity_metrics_logs_retention.hpp"
#include "jixshared/records/instance_assets.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_metrics_eval.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/seed_defaults.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/records/version_tag.hpp"
#include "jixshared/records/workload.hpp"
#include "tests/db/handlers/unit_handler_fixture.hpp"
#include "tests/db/support/parallel_requests.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/lock_waits.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

constexpr int ROUNDS = 20;
constexpr int REQUESTS = 8;
constexpr const char* OK = "ok";

class ConcurrentWritesTest : public UnitHandlerTest {
protected:
    void SetUp() override {
        UnitHandlerTest::SetUp();
        User2Project{*alice.user_id, home.project_id}.store_as_new(tx());  // for tiles bound to the project
        cluster = add_cluster(home, "edge", REQUESTS);
        unit_uuid = create(alice, 1);
        unit_version_id = newest_version_id(unit_uuid);
        tx().commit();  // the racing requests see the rows
    }

    // The first column of `sql` (one id parameter) in every row, a text (or a number made one with CONCAT).
    std::vector<std::string> column(std::string_view sql, std::uint64_t id) {
        std::vector<std::string> values;
        commit_now([&](db::Tx& t) {
            for (const auto& row : t.query(sql, id)) values.push_back(row.get_string(0).value_or("NULL"));
        });
        return values;
    }

    TestCluster cluster;
    std::string unit_uuid;
    std::uint64_t unit_version_id = 0;
};

// The first reads of a user's dashboard, and first tile saves (which make the dashboard as well), all at once.
TEST_F(ConcurrentWritesTest, OneDashboardPerUserAndScope) {
    using Handler = json (*)(db::Tx&, const Auth&, const json&);
    struct Case {
        Handler handler;
        json body;
    };
    const Case cases[] = {
        {corvane::DashboardHandlers::get_dashboard, {{"scope", "global"}}},
        {corvane::DashboardHandlers::get_dashboard, {{"scope", "project"}}},
        {corvane::DashboardHandlers::create_dashboard_tiles,
         {{"scope", "global"}, {"data", {{"placements", json::array()}}}}},
    };
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        const Case& c = cases[round % std::size(cases)];
        commit_now([&](db::Tx& t) { t.exec("DELETE FROM dashboards WHERE user_id=?", *alice.user_id); });
        const auto replies = parallel_requests(
            REQUESTS, [&](db::Tx& t, int) { return c.handler(t, alice, c.body).at("dashboard_id").dump(); });
        const auto stored = column("SELECT CONCAT(dashboard_id) FROM dashboards WHERE user_id=?", *alice.user_id);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_THAT(replies, ::testing::Each(stored.front()));
    }
}

TEST_F(ConcurrentWritesTest, OneDashboardCreatedFromManyFirstCreates) {
    const json body = {{"scope", "global"}, {"data", {{"placements", json::array()}}}};
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        commit_now([&](db::Tx& t) { t.exec("DELETE FROM dashboards WHERE user_id=?", *alice.user_id); });
        const auto replies = parallel_requests(REQUESTS, [&](db::Tx& t, int) {
            return corvane::DashboardHandlers::create_dashboard(t, alice, body).at("dashboard_id").dump();
        });
        const auto stored = column("SELECT CONCAT(dashboard_id) FROM dashboards WHERE user_id=?", *alice.user_id);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(std::ranges::count(replies, stored.front()), 1);
        EXPECT_EQ(std::ranges::count(replies, "error: Dashboard already exists"), REQUESTS - 1);
    }
}

// One request saves a new set of tiles while the others remove a project's tiles from the same dashboard: a removal
// keeps the tiles as they are when it writes, never as it first read them, so the saved set (which holds none of
// that project's tiles) is what stays, whatever the order.
TEST_F(ConcurrentWritesTest, TileRemovalKeepsAConcurrentSave) {
    const auto tile = [](json project, int x) {
        json t = {{"x", x}, {"y", 0}, {"w", 1}, {"h", 1}, {"widget_type", "cpu-stats"}};
        if (!project.is_null()) t["tile_project_id"] = std::move(project);
        return t;
    };
    const auto save = [](json placements) {
        return json{{"scope", "global"}, {"data", {{"placements", std::move(placements)}}}};
    };
    const json before = save({tile(home.project_uuid, 0), tile(nullptr, 1)});
    const json saved = save({tile(nullptr, 5), tile(nullptr, 6), tile(nullptr, 7)});
    const json removal = {{"scope", "global"}, {"data", {{"tile_project_id", home.project_id}}}};
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        commit_now([&](db::Tx& t) { corvane::DashboardHandlers::create_dashboard_tiles(t, alice, before); });
        const auto outcomes = parallel_requests(REQUESTS, [&](db::Tx& t, int i) {
            if (i == 0)
                corvane::DashboardHandlers::create_dashboard_tiles(t, alice, saved);
            else
                corvane::DashboardHandlers::delete_dashboard_tiles(t, alice, removal);
            return std::string(OK);
        });
        EXPECT_THAT(outcomes, ::testing::Each(OK));
        EXPECT_THAT(column("SELECT CONCAT(t.x) FROM dashboard_tiles t JOIN dashboards d ON t.dashboard_id = "
                           "d.dashboard_id WHERE d.user_id=? ORDER BY t.sort_index",
                           *alice.user_id),
                    ::testing::ElementsAre("5", "6", "7"));
    }
}

// Every node's first sample makes its level Normal; the cluster's count must hold all of them, not only the nodes
// that one request happened to see.
TEST_F(ConcurrentWritesTest, ClusterCountsHoldEveryNodesLevel) {
    const auto policy = seed_defaults::default_metric_policy();
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        commit_now([&](db::Tx& t) {
            t.exec("DELETE FROM metric_accumulators WHERE node_id IN (SELECT node_id FROM nodes WHERE cluster_id=?)",
                   cluster.cluster_id);
            t.exec("UPDATE clusters SET normal_nodes=0, warning_nodes=0, critical_nodes=0 WHERE cluster_id=?",
                   cluster.cluster_id);
        });
        const auto outcomes = parallel_requests(REQUESTS, [&](db::Tx& t, int i) {
            NodeMetricsEval::process_metric_sample_with_policy(t, cluster.node_ids[static_cast<std::size_t>(i)], 0,
                                                               10.0, 1000 + round, policy);
            return std::string(OK);
        });
        EXPECT_THAT(outcomes, ::testing::Each(OK));
        EXPECT_THAT(column("SELECT CONCAT_WS(' ', normal_nodes, warning_nodes, critical_nodes) FROM clusters WHERE "
                           "cluster_id=?",
                           cluster.cluster_id),
                    ::testing::ElementsAre(fmt::format("{} 0 0", REQUESTS)));
    }
}

// Settings kept in one row per key, saved (or read with defaults) for the first time by many requests at once.
TEST_F(ConcurrentWritesTest, FirstSavesOfAKeyedRowMakeOneRow) {
    struct Case {
        const char* what;
        std::function<void(db::Tx&)> reset;
        std::function<void(db::Tx&)> save;
        const char* count;  // counts the rows of `key`
        std::uint64_t key;
    };
    const std::uint64_t cluster_id = cluster.cluster_id;
    const std::uint64_t entity_id = acme.entity_id;
    const std::uint64_t version_id = unit_version_id;
    ClusterNote note;
    note.cluster_address = "Dock 4";
    const Case cases[] = {
        {"cluster note", [&](db::Tx& t) { t.exec("DELETE FROM cluster_notes WHERE cluster_id=?", cluster_id); },
         [&](db::Tx& t) { ClusterNote::set_by_cluster_id(t, cluster_id, note); },
         "SELECT COUNT(*) FROM cluster_notes WHERE cluster_id=?", cluster_id},
        {"environment variable",
         [&](db::Tx& t) { t.exec("DELETE FROM unit_env_variables WHERE unit_version_id=?", version_id); },
         [&](db::Tx& t) {
             UnitEnvVariables::update_env_variables(t, version_id, {{"MODE", "fast"}}, {});
         },
         "SELECT COUNT(*) FROM unit_env_variables WHERE unit_version_id=?", version_id},
        {"retention settings",
         [&](db::Tx& t) { t.exec("DELETE FROM entity_log_handling WHERE entity_id=?", entity_id); },
         [&](db::Tx& t) { EntityMetricsLogsRetention::get_by_entity_id(t, entity_id); },
         "SELECT COUNT(*) FROM entity_log_handling WHERE entity_id=?", entity_id},
        {"login branding", [](db::Tx& t) { t.exec("DELETE FROM instance_assets"); },
         [](db::Tx& t) { InstanceLoginAssets::ensure_row(t); }, "SELECT COUNT(*) FROM instance_assets WHERE id=?", 1},
        {"cluster default web access",
         [&](db::Tx& t) { t.exec("DELETE FROM clusters_default_web_access WHERE cluster_id=?", cluster_id); },
         [&](db::Tx& t) {
             ClusterDefaultWebAccess access;
             access.cluster_id = cluster_id;
             access.http_port = 8080;
             access.https_port = 8443;
             access.set(t);
         },
         "SELECT COUNT(*) FROM clusters_default_web_access WHERE cluster_id=?", cluster_id},
        {"version tag", [](db::Tx& t) { t.exec("DELETE FROM version_tags WHERE bit_value=0x4000"); },
         [](db::Tx& t) { Tag::upsert_all(t, {{.bit_value = 0x4000, .version_tag_name = "beta"}}); },
         "SELECT COUNT(*) FROM version_tags WHERE bit_value=?", 0x4000},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.what, round));
            commit_now(c.reset);
            const auto outcomes = parallel_requests(REQUESTS, [&](db::Tx& t, int) {
                c.save(t);
                return std::string(OK);
            });
            EXPECT_THAT(outcomes, ::testing::Each(OK));
            std::uint64_t rows = 0;
            commit_now([&](db::Tx& t) { rows = t.query_first(c.count, c.key)->get_u64(0).value(); });
            EXPECT_EQ(rows, 1u);
            if (HasFailure()) break;  // one failing round says it; the next case still runs
        }
    }
}

// One request changes the registry's password while the others save it with the mask the browser was shown: the
// masked saves keep the password as it is when they write, never as they first read it.
TEST_F(ConcurrentWritesTest, MaskedRegistrySaveKeepsAConcurrentPasswordChange) {
    const auto id = home_registry.container_registry_id;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        commit_now([&](db::Tx& t) {
            t.exec("UPDATE container_registries SET passwd='old' WHERE container_registry_id=?", id);
        });
        const auto outcomes = parallel_requests(REQUESTS, [&](db::Tx& t, int i) {
            const json body = {
                {"container_registry_uuid", home_registry.container_registry_uuid},
                {"container_registry_name", fmt::format("hub {}", i)},
                {"url", "registry.example.com"},
                {"user", "ci"},
                {"passwd", i == 0 ? std::string("new") : std::string(corvane::ContainerRegistryHandlers::PASSWD_MASK)},
                {"method", "basic"}};
            corvane::ContainerRegistryHandlers::update(t, alice, body);
            return std::string(OK);
        });
        EXPECT_THAT(outcomes, ::testing::Each(OK));
        EXPECT_THAT(column("SELECT passwd FROM container_registries WHERE container_registry_id=?", id),
                    ::testing::ElementsAre("new"));
    }
}

// One request adds an address to an active node while the others send its addresses as they were: whichever comes
// after the addition removes an address, and must be refused. An addition answered OK must stay.
TEST_F(ConcurrentWritesTest, AnAddressAddedToAnActiveNodeIsNeverRemovedByAStaleList) {
    const std::uint64_t node_id = cluster.node_ids.front();
    std::string node;
    commit_now([&](db::Tx& t) {
        node = t.query_first("SELECT node_uuid FROM nodes WHERE node_id=?", node_id)->get_string(0).value();
    });
    const auto ips = [&](std::vector<std::string> front) {
        return json{{"node_uuid", node}, {"frontend_ips", std::move(front)}, {"backend_ips", json::array()}};
    };
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        commit_now([&](db::Tx& t) {
            Node::update_node_ips(t, node_id, "10.0.0.1", "");
            Node::update_last_seen_to_now_by_id(t, node_id);
        });
        const auto outcomes = parallel_requests(REQUESTS, [&](db::Tx& t, int i) {
            corvane::NodeHandlers::set_node_ips(t, alice, i == 0 ? ips({"10.0.0.1", "10.0.0.2"}) : ips({"10.0.0.1"}));
            return std::string(OK);
        });
        std::vector<std::string> stored;
        commit_now([&](db::Tx& t) { stored = Node::get_ips_by_id(t, node_id).first; });
        EXPECT_EQ(outcomes.front(), OK);
        EXPECT_THAT(stored, ::testing::ElementsAre("10.0.0.1", "10.0.0.2"));
    }
}

// Identical assignments sent at once (a double click, a client that tries again) while another transaction holds
// the workload's row, as a change of the workload in flight does: each request's insert waits in its foreign key
// check, right after its delete, until every request has come that far or waits before its delete. Every request
// must succeed, and one link stay.
TEST_F(ConcurrentWritesTest, IdenticalAssignmentsLeaveOneLink) {
    Profile profile;
    Workload workload;
    commit_now([&](db::Tx& t) {
        profile = Profile::create(t, "racing", std::nullopt, home.project_id);
        workload = Workload::create(t, "racing", 1, "", home.project_id);
    });
    struct Case {
        const char* what;
        Handler handler;
        json body;
        const char* links;  // the workload's links of this kind
    };
    const Case cases[] = {
        {"workload to profile", &corvane::WorkloadHandlers::assign_workload,
         {{"workload_uuids", {workload.workload_uuid}}, {"profile_uuid", profile.profile_uuid}},
         "SELECT CONCAT(COUNT(*)) FROM workloads2profiles WHERE workload_id=?"},
        {"unit to workload", &corvane::UnitHandlers::assign_units,
         {{"unit_uuids", {unit_uuid}}, {"workload_uuid", workload.workload_uuid}},
         "SELECT CONCAT(COUNT(*)) FROM units2workloads WHERE workload_id=?"},
    };
    auto observer = db::Connection::connect(test_db_options());
    for (const auto& c : cases) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.what, round));
            commit_now([&](db::Tx& t) {
                t.exec("DELETE FROM workloads2profiles WHERE workload_id=?", workload.workload_id);
                t.exec("DELETE FROM units2workloads WHERE workload_id=?", workload.workload_id);
            });
            auto lease = test_pool()->acquire();
            db::Tx holder(*lease);
            holder.query_first("SELECT workload_id FROM workloads WHERE workload_id=? FOR UPDATE", workload.workload_id);
            std::vector<std::string> outcomes;
            std::thread requests([&] {
                outcomes = parallel_requests(REQUESTS, [&](db::Tx& t, int) {
                    c.handler(t, alice, c.body);
                    return std::string(OK);
                });
            });
            EXPECT_TRUE(await_lock_waits(observer, REQUESTS, std::chrono::seconds(20)));
            holder.commit();
            requests.join();
            EXPECT_THAT(outcomes, ::testing::Each(OK));
            EXPECT_THAT(column(c.links, workload.workload_id), ::testing::ElementsAre("1"));
            if (HasFailure()) break;  // one failing round says it; the next case still runs
        }
    }
}

// An agent's request stamps its node first and reaches its cluster's lock row only later, in the metrics evaluation.
// A storage flag change of that node, or the VelmorFS switch of its cluster, begun in between takes the lock row too:
// the two must never wait for each other in turn. Both commit; none is chosen as a deadlock's victim.
TEST_F(ConcurrentWritesTest, AgentRequestAndAStorageChangeOfItsClusterNeverWaitForEachOther) {
    const auto policy = seed_defaults::default_metric_policy();
    const std::uint64_t node_id = cluster.node_ids.front();
    std::string node;
    commit_now([&](db::Tx& t) {
        t.exec("UPDATE nodes SET is_storage_server=1 WHERE cluster_id=?", cluster.cluster_id);
        node = t.query_first("SELECT node_uuid FROM nodes WHERE node_id=?", node_id)->get_string(0).value();
    });
    struct Case {
        const char* what;
        std::function<void(db::Tx&)> change;
    };
    const Case cases[] = {
        {"storage flag change", [&](db::Tx& t) { Node::set_node_storage_server(t, node, home.project_id, true); }},
        {"VelmorFS switch",
         [&](db::Tx& t) { Cluster::set_velmorfs_config_by_uuid(t, cluster.cluster_uuid, home.project_id, true); }},
    };
    auto observer = db::Connection::connect(test_db_options());
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lease = test_pool()->acquire();
        db::Tx agent(*lease);
        Node::update_last_seen_to_now_by_id(agent, node_id);
        std::atomic<bool> done = false;
        std::string outcome;
        std::thread change([&] {
            outcome = parallel_requests(1, [&](db::Tx& t, int) {
                c.change(t);
                return std::string(OK);
            }).front();
            done = true;
        });
        // The change has taken what it takes before it waits for the node's row, or has committed.
        await_lock_waits(observer, 1, std::chrono::seconds(20), [&] { return done.load(); });
        std::string agent_outcome = OK;
        try {
            NodeMetricsEval::process_metric_sample_with_policy(agent, node_id, 0, 10.0, 1000 + ++round, policy);
            agent.commit();
        } catch (const std::exception& e) {
            agent_outcome = std::string("error: ") + e.what();
        }
        change.join();
        EXPECT_EQ(agent_outcome, OK);
        EXPECT_EQ(outcome, OK);
    }
}

}  // namespace
}  // namespace jix::testing
