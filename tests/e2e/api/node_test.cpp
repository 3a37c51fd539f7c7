// The node, chart and statistics methods over a real connection with two tenants and a second project of the
// first: every method called with the owner's UUIDs from the other tenant, or from the owner's own entity acting in
// its other project, fails or sees nothing and changes no row, while the owner's own calls succeed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/util/clock.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

// Each test gets a fresh latest schema, the tenants "owner" and "rival" (same password hash), the
// owner's second project lab_ with the owner's user a member of it, and a running server with one
// plain HTTP client. The helpers build clusters through the API and write samples directly to the
// database.
class NodeOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        create_latest_schema();
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const auto passwd_hash = passwd::sha256("node-test-password");
        owner_ = add_tenant(tx, "owner", passwd_hash);
        rival_ = add_tenant(tx, "rival", passwd_hash);
        // The owner's second project, which the owner's user may switch to.
        lab_ = Project::make(owner_.entity, "lab", std::nullopt, std::nullopt);
        lab_.store_as_new(tx);
        // This membership is what lets the owner's user name lab_ in `_project_uuid`; the first
        // test's second caller acts in lab_ through it.
        User2Project{owner_.user_id, lab_.project_id}.store_as_new(tx);
        // Everything is committed before the server process starts, so its first request already
        // finds these rows.
        tx.commit();
        server_ = CorvaneProcess::start({});
        client_.emplace(HttpClient::plain(server_->port()));
    }

    // The body is taken by value, so one case body can be sent by several callers in turn without
    // a `_token` or `_project_uuid` from an earlier call staying in it.
    json call_as(const Tenant& tenant, std::string_view method, json body, const Project* project = nullptr) {
        body["_token"] = tenant.token;
        if (project != nullptr) body["_project_uuid"] = project->project_uuid;
        return call(*client_, method, body);
    }

    // A cluster of `nodes` nodes made by the tenant (in `project` when given); returns (cluster UUID, node UUIDs).
    std::pair<std::string, std::vector<std::string>> make_cluster(const Tenant& tenant, std::string_view name,
                                                                  unsigned nodes, const Project* project = nullptr) {
        // The server assigns the node UUIDs, so they are read back from the database. They are
        // ordered by node_index, so element 0 is the cluster's first node. If creation fails,
        // `uuid` is "" and the query finds no rows, so the vector is empty and a later `.at(0)`
        // throws.
        const json created = call_as(
            tenant, "w_create_cluster",
            {{"cluster_name", name}, {"cluster_descr", ""}, {"node_cnt", nodes}, {"cluster_tz", "UTC"}}, project);
        const std::string uuid = created.value("cluster_uuid", "");
        std::vector<std::string> node_uuids;
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        for (const auto& row :
             tx.query("SELECT n.node_uuid FROM nodes n JOIN clusters c ON n.cluster_id=c.cluster_id WHERE "
                      "c.cluster_uuid=? ORDER BY n.node_index",
                      uuid))
            node_uuids.push_back(row.get_string(0).value());
        return {uuid, node_uuids};
    }

    // Samples of the node at now - 60 and now - 30, with values FLOAT holds exactly.
    void add_samples(const std::string& node_uuid) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const auto node_id =
            tx.query_first("SELECT node_id FROM nodes WHERE node_uuid=?", node_uuid)->get_u64(0).value();
        // Each age gives one metrics row and one stats row, so the node ends with two points of
        // each. Both lie inside the tests' "1d" range, which is why the tests expect a series of
        // size 2 and a stats array of size 2.
        for (const std::int64_t age : {60, 30}) {
            tx.exec("INSERT INTO node_metrics (node_id, metric_tstamp, mem_free_pct, cpu_load) VALUES (?, ?, 10, 0.5)",
                    node_id, now_unix() - age);
            tx.exec(
                "INSERT INTO node_stats (node_id, collected_tstamp, uptime, load_1, load_5, load_15, mem_used, "
                "mem_fs_cache, mem_free_excl_cache, swap_used) VALUES (?, ?, '1 day', 0.5, 0.5, 0.5, 10, 10, 20, "
                "0)",
                node_id, now_unix() - age);
        }
        // The specs row gives w_get_nodes_specs something to return for the node.
        NodeSpecs specs;
        specs.cpu_model = "Xeon";
        specs.store(tx, node_id);
        tx.commit();
    }

    // Every stored column of the nodes, the node rows' related tables and the catalogue, as one text.
    static std::string snapshot() {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        std::string out;
        for (const char* sql : {"SELECT node_uuid, frontend_ips, backend_ips, node_descr, is_storage_server, "
                                "placement_tag_mask, last_seen_tstamp FROM nodes ORDER BY node_id",
                                "SELECT bit_value, placement_tag_name FROM placement_tags ORDER BY bit_value",
                                "SELECT COUNT(*) FROM node_specs", "SELECT COUNT(*) FROM node_metrics",
                                "SELECT COUNT(*) FROM node_stats"}) {
            for (const auto& row : tx.query(sql)) {
                for (std::size_t i = 0; i < row.size(); ++i) {
                    const auto& v = row.value(i);
                    // Values of any other variant alternative add no text, but the separator below
                    // is still written. That keeps each row's column count visible in the output.
                    if (const auto* s = std::get_if<std::string>(&v))
                        out += *s;
                    else if (const auto* n = std::get_if<std::int64_t>(&v))
                        out += std::to_string(*n);
                    else if (const auto* u = std::get_if<std::uint64_t>(&v))
                        out += std::to_string(*u);
                    out += '|';
                }
                out += '\n';
            }
        }
        return out;
    }

    Tenant owner_;
    Tenant rival_;
    Project lab_;
    std::unique_ptr<CorvaneProcess> server_;
    std::optional<HttpClient> client_;
};

// The owner gets a four-node cluster with samples on its first node. The rival, and the owner
// acting in lab_, each get a one-node cluster with samples. Each foreign caller then tries every
// case against the owner's node, the database must not change, and finally the owner's own calls
// must succeed and change it.
TEST_F(NodeOverHttp, AnotherTenantOrProjectNeitherSeesNorChangesTheOwnersNodes) {
    const auto [cluster_uuid, nodes] = make_cluster(owner_, "edge", 4);
    const auto& node = nodes.at(0);
    add_samples(node);
    // The other callers have nodes with data of their own.
    const auto rival_nodes = make_cluster(rival_, "remote", 1).second;
    const auto lab_nodes = make_cluster(owner_, "lab-cluster", 1, &lab_).second;
    add_samples(rival_nodes.at(0));
    add_samples(lab_nodes.at(0));
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // With a catalogue row present, the snapshot also covers the placement_tags table. The
        // mask 0x101 in the cases below is 257, which is bits 256 and 1.
        tx.exec("INSERT INTO placement_tags (bit_value, placement_tag_name) VALUES (256, 'ssd')");
        tx.commit();
    }

    struct Case {
        const char* method;
        json body;
        // The owner must succeed; every other caller gets `refusal`, or (when empty) a reply equal to `sees`.
        std::string refusal;
        // The default null is never compared, because every case with a refusal text skips the
        // comparison.
        json sees = nullptr;
    };
    // This is the reply with `_status` removed: no data at all, not an error.
    const auto empty_chart = json({{"has_any_data", false}, {"metrics", json::array()}});
    const std::vector<Case> cases = {
        {"w_set_node_ips",
         {{"node_uuid", node}, {"frontend_ips", {"10.9.9.9"}}, {"backend_ips", json::array()}},
         "Failed to get node"},
        {"w_set_node_descr", {{"node_uuid", node}, {"node_descr", "taken"}}, "Failed to get node"},
        {"w_set_node_storage_server", {{"node_uuid", node}, {"enable", true}}, "Failed to get node"},
        {"w_get_node_storage_server", {{"node_uuid", node}}, "Failed to get storage server status"},
        {"w_set_node_placement_tags",
         {{"node_uuid", node}, {"placement_tag_mask", 0x101}},
         "Failed to set node placement tags"},
        {"w_get_node_placement_tags", {{"node_uuid", node}}, "Failed to get node placement tags"},
        {"w_get_node_by_uuid", {{"node_uuid", node}}, "Node not found"},
        {"w_get_nodes_by_cluster_uuid", {{"cluster_uuid", cluster_uuid}}, "Failed to get cluster"},
        {"w_get_nodes_specs", {{"node_uuid", node}}, "Failed to get node"},
        {"w_get_node_stats", {{"node_uuid", node}}, "Failed to get node"},
        {"w_get_cluster_node_cpu_metrics", {{"node_uuids", {node}}, {"time_range", "1d"}}, "", empty_chart},
        {"w_get_cluster_node_memory_metrics", {{"node_uuids", {node}}, {"time_range", "1d"}}, "", empty_chart},
    };

    // The snapshot is taken after all setup, so only the calls below can make it differ.
    const std::string before = snapshot();
    struct Caller {
        const char* name;
        const Tenant& tenant;
        const Project* project;
        std::string own_node;
    };
    // A null project means the rival acts in whatever project its token alone selects. `own_node`
    // is a node each caller legitimately reaches.
    const Caller callers[] = {{"other tenant", rival_, nullptr, rival_nodes.at(0)},
                              {"own entity, other project", owner_, &lab_, lab_nodes.at(0)}};
    for (const auto& caller : callers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(caller.name) + " " + c.method);
            const json reply = call_as(caller.tenant, c.method, c.body, caller.project);
            // A refusal only checks the message. The `continue` skips the `_status` and body
            // comparison meant for the chart cases.
            if (!c.refusal.empty()) {
                EXPECT_EQ(user_msg(reply), c.refusal);
                continue;
            }
            ASSERT_EQ(reply.value("_status", ""), "OK") << reply.dump();
            json seen = reply;
            seen.erase("_status");
            EXPECT_EQ(seen, c.sees);
        }
        // Behind a node of the caller's own, the owner's node is a series without points.
        for (const char* method : {"w_get_cluster_node_cpu_metrics", "w_get_cluster_node_memory_metrics"}) {
            SCOPED_TRACE(std::string(caller.name) + " " + method);
            const json reply = call_as(caller.tenant, method,
                                       {{"node_uuids", {caller.own_node, node}}, {"time_range", "1d"}}, caller.project);
            ASSERT_EQ(reply.value("has_any_data", false), true) << reply.dump();
            ASSERT_EQ(reply.at("metrics").size(), 2u);
            EXPECT_EQ(reply["metrics"][0]["series"].size(), 2u) << reply.dump();
            EXPECT_EQ(reply["metrics"][1], json({{"node_uuid", node}, {"series", json::array()}}));
        }
    }
    // The write cases (IPs, description, storage flag, placement mask) were all refused, so the
    // nodes row and the counts must be unchanged.
    EXPECT_EQ(snapshot(), before);
    // Counting by the owner's project is the owner's entity's business only.
    EXPECT_EQ(user_msg(call_as(rival_, "w_get_nodes_count", {{"scope", owner_.project.project_uuid}})), "No project");

    // The owner reaches everything.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("owner ") + c.method);
        const json reply = call_as(owner_, c.method, c.body);
        EXPECT_EQ(reply.value("_status", ""), "OK") << reply.dump();
    }
    const json stats = call_as(owner_, "w_get_node_stats", {{"node_uuid", node}});
    ASSERT_EQ(stats.at("stats").size(), 2u);
    // The column was filled with the integer 10. nlohmann::json compares numbers by value, so 10
    // equals 10.0.
    EXPECT_EQ(stats["stats"][0]["mem_used"], 10.0);
    const json cpu = call_as(owner_, "w_get_cluster_node_cpu_metrics", {{"node_uuids", {node}}, {"time_range", "1d"}});
    EXPECT_EQ(cpu.value("has_any_data", false), true);
    const json tags = call_as(owner_, "w_get_node_placement_tags", {{"node_uuid", node}});
    EXPECT_EQ(tags.value("placement_tag_mask", 0), 0x101);
    // The owner's writes to the nodes row must make the snapshot differ. This shows the snapshot
    // can detect the writes the earlier check found absent.
    EXPECT_NE(snapshot(), before);
}

TEST_F(NodeOverHttp, TheCatalogueIsSharedAndARefusedWriteKeepsNothing) {
    {
        // The tests of this process share one database: start from an empty catalogue.
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        tx.exec("DELETE FROM placement_tags");
        tx.commit();
    }
    // The request is refused as a whole. Even though "ssd" with 256 is the same pair that is
    // accepted below, the empty listing afterwards shows no part of the refused request was kept.
    const json set =
        call_as(owner_, "w_set_placement_tags", {{"placement_tag_names", {"ssd", "gpu"}}, {"bit_values", {256, 1}}});
    EXPECT_EQ(user_msg(set), "Invalid placement tag payload");
    const json listed = call_as(rival_, "w_get_placement_tags", json::object());
    EXPECT_EQ(listed.at("placement_tags"), json::array());

    ASSERT_EQ(
        call_as(owner_, "w_set_placement_tags", {{"placement_tag_names", {"ssd", " GPU\t"}}, {"bit_values", {256, 1}}})
            .value("success", false),
        true);
    // Any tenant reads (and may change) the one catalogue: it holds no tenant's UUIDs.
    const json seen = call_as(rival_, "w_get_placement_tags", json::object());
    // 256 is 2^9, hence bit_position 9. After the accepted write the listing holds only this row.
    EXPECT_EQ(seen.at("placement_tags"), json::parse(R"([{"bit_position": 9, "bit_value": 256, "is_reserved": false,
                               "placement_tag_name": "ssd"}])"));
    // The rival deletes a tag the owner created, so the catalogue is not scoped by tenant.
    EXPECT_EQ(call_as(rival_, "w_delete_placement_tag", {{"bit_value", 256}}).value("success", false), true);
}

}  // namespace
}  // namespace jix::testing
