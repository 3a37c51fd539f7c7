/*
 * Exercises the cluster handlers against a real transaction. It covers creation and the default
 * rows it writes, the order of validation in create, update and the name check, reads by UUID and
 * by name, project and entity lists, counts, and the refusal of node callers. Tests make clusters
 * with the fixture's create helper and use direct SQL where a state cannot be reached through
 * handlers. They compare replies, or the messages caught by error_of. Tenant isolation is checked
 * throughout by calling as bob or as a user of the lab project.
 */
#include "corvane/handlers/cluster_handlers.hpp"

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/util/clock.hpp"
#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::ClusterHandlers;
using nlohmann::json;

using ClusterHandlerCreateTest = ClusterHandlerTest;
using ClusterHandlerQueryTest = ClusterHandlerTest;
using ClusterHandlerCountTest = ClusterHandlerTest;

// One creation must fill the clusters row, one row in each of four related tables and as many node
// rows as were asked for.
TEST_F(ClusterHandlerCreateTest, WritesTheDefaultsOfEveryRelatedTable) {
    const auto uuid = create(alice, "edge", 3, "Europe/London");
    const auto id = cluster_id_of(uuid);

    const auto row = tx().query_first(
        "SELECT cluster_name, cluster_descr, project_id, cluster_tz, velmorfs_config, cluster_ip, warning_nodes, "
        "critical_nodes, normal_nodes, last_seen_tstamp, shared_storage_type, nfs_server, nfs_options, "
        "last_updated FROM clusters WHERE cluster_id=?",
        id);
    EXPECT_EQ(row->get_string(0), "edge");
    EXPECT_EQ(row->get_string(1), "a test cluster");
    EXPECT_EQ(row->get_u64(2), home.project_id);
    EXPECT_EQ(row->get_string(3), "Europe/London");
    // Columns 4, 6 to 10 and 12 are velmorfs_config, the warning, critical and normal node counts,
    // last_seen_tstamp, shared_storage_type and nfs_options; all start at zero.
    for (std::size_t column : {4u, 6u, 7u, 8u, 9u, 10u, 12u}) EXPECT_EQ(row->get_i64(column), 0) << column;
    EXPECT_FALSE(row->get_string(5).has_value());
    EXPECT_FALSE(row->get_string(11).has_value());
    // last_updated is stamped at creation; the 5-second margin allows for the time between the
    // insert and this read.
    EXPECT_NEAR(static_cast<double>(*row->get_i64(13)), static_cast<double>(now_unix()), 5.0);

    // Reboot schedule 02:01, anchor 1, nothing pending.
    const auto schedule = ClusterRebootSchedule::get_by_cluster_uuid(tx(), uuid, home.project_id);
    EXPECT_EQ(schedule, ClusterRebootSchedule::new_cluster_default(id, "Europe/London"));
    // 121 minutes after midnight is the 02:01 named in the comment above.
    EXPECT_EQ(schedule.minutes_after_midnight, 121u);
    EXPECT_EQ(schedule.anchor, 1u);

    // Empty nodes indexed from 0.
    const auto nodes = tx().query(
        "SELECT node_index, node_name, node_descr, frontend_ips, backend_ips, is_storage_server, "
        "placement_tag_mask, last_seen_tstamp FROM nodes WHERE cluster_id=? ORDER BY node_index",
        id);
    ASSERT_EQ(nodes.size(), 3u);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].get_u64(0), i);
        // Each placeholder node is named "-", with empty text fields and zeroed storage flag, tag
        // mask and last-seen time.
        EXPECT_EQ(nodes[i].get_string(1), "-");
        EXPECT_EQ(nodes[i].get_string(2), "");
        EXPECT_EQ(nodes[i].get_string(3), "");
        EXPECT_EQ(nodes[i].get_string(4), "");
        EXPECT_EQ(nodes[i].get_i64(5), 0);
        EXPECT_EQ(nodes[i].get_i64(6), 0);
        EXPECT_EQ(nodes[i].get_i64(7), 0);
    }

    const json by_uuid = {{"cluster_uuid", uuid}};
    EXPECT_EQ(ClusterHandlers::get_cluster_note(tx(), alice, by_uuid), json::parse(R"({"access_policy": "",
        "additional_notes": "", "cluster_address": "", "site_contact": "", "site_id": "", "site_phone_number": "",
        "cluster_uuid": ")" + uuid + R"("})"));
    // The web access defaults report has_ssl_key rather than a key, and null for the unset
    // certificate and default target.
    EXPECT_EQ(ClusterHandlers::get_jix_cluster_cfg(tx(), alice, by_uuid), json::parse(R"({
        "container_cfg": {"images_on_shared": true},
        "default_web_access": {"allow_http": false, "http_port": 80, "https_port": 443, "http_client_max": 100,
            "https_client_max": 100, "ssl_cert": null, "has_ssl_key": false, "default_tgt_ip": null,
            "default_tgt_port": null, "default_tgt_is_ssl": true}})"));
    // Exactly one row per related table; a repeated insert would show here as 2.
    for (const char* table :
         {"cluster_notes", "cluster_container_configs", "clusters_default_web_access", "cluster_reboot_schedules"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE cluster_id=?", id), 1u) << table;
    }
}

// Node counts from 0 to 255 inclusive are accepted; 256, a negative number and a numeric string
// all get the same refusal.
TEST_F(ClusterHandlerCreateTest, NodeCountRange) {
    struct Case {
        json node_cnt;
        std::optional<std::uint64_t> nodes;  // nullopt: refused
    };
    const Case cases[] = {{0u, 0}, {255u, 255}, {256u, std::nullopt}, {-1, std::nullopt}, {"2", std::nullopt}};
    for (const auto& c : cases) {
        const json body = {
            {"cluster_name", "edge"}, {"cluster_descr", ""}, {"node_cnt", c.node_cnt}, {"cluster_tz", "UTC"}};
        if (!c.nodes) {
            EXPECT_EQ(error_of([&] { ClusterHandlers::create_cluster(tx(), alice, body); }), "Invalid Input")
                << c.node_cnt;
            continue;
        }
        const auto uuid = ClusterHandlers::create_cluster(tx(), alice, body)["cluster_uuid"].get<std::string>();
        const auto id = cluster_id_of(uuid);
        EXPECT_EQ(count("SELECT COUNT(*) FROM nodes WHERE cluster_id=?", id), *c.nodes);
        if (*c.nodes > 0) {
            // With n nodes the indexes run from 0 to n-1, so for 255 nodes the maximum read back
            // is 254.
            EXPECT_EQ(count("SELECT MAX(node_index) FROM nodes WHERE cluster_id=?", id), *c.nodes - 1);
        }
    }
}

TEST_F(ClusterHandlerCreateTest, TimeZoneMustBeAnExactIanaNameAndNameLengthIsNotChecked) {
    // Wrong case, a misspelling, a leading space and the empty string all fail, so the zone must
    // match a name exactly.
    for (const char* tz : {"", "europe/london", "Europe/Londn", " UTC"}) {
        const json body = {{"cluster_name", "edge"}, {"cluster_descr", ""}, {"node_cnt", 2u}, {"cluster_tz", tz}};
        EXPECT_EQ(error_of([&] { ClusterHandlers::create_cluster(tx(), alice, body); }),
                  "Invalid timezone (use IANA format, e.g. UTC, America/New_York)")
            << tz;
    }
    // None of the refused creates leaves a cluster row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM clusters WHERE project_id=?", home.project_id), 0u);
    // The log quotes the offending zone, which keeps the leading space of the last case visible.
    EXPECT_THAT(log_lines().back(), ::testing::EndsWith("Invalid timezone ' UTC'. Must be IANA format like: UTC, "
                                                        "America/New_York, Europe/London"));

    // Creation takes a short name and a name already in use.
    create(alice, "ab");
    // A second cluster with the same name in the same project is accepted by create, unlike the
    // update checks below.
    create(alice, "ab");
    EXPECT_EQ(count("SELECT COUNT(*) FROM clusters WHERE project_id=?", home.project_id), 2u);
}

// Each call fixes the rule the previous one broke, so which error comes back shows the order in
// which the checks run.
TEST_F(ClusterHandlerCreateTest, UpdateChecksTimeZoneThenLengthThenUniqueness) {
    const auto edge = create(alice, "edge");
    create(alice, "core");
    create(bob, "remote");
    // Yields "(no error)" when the handler succeeds and reports success; otherwise it yields the
    // caught message.
    const auto update = [&](const Auth& caller, const std::string& uuid, std::string_view name, std::string_view tz) {
        const json body = {
            {"cluster_uuid", uuid}, {"cluster_name", name}, {"cluster_descr", "new"}, {"cluster_tz", tz}};
        return error_of([&] { EXPECT_EQ(ClusterHandlers::update_cluster(tx(), caller, body)["success"], true); });
    };
    // Both the zone and the name are bad here, and the zone error wins.
    EXPECT_EQ(update(alice, edge, "ab", "Mars/Olympus"), "Invalid timezone");
    EXPECT_EQ(update(alice, edge, "ab", "UTC"), "Cluster name too short");
    EXPECT_THAT(log_lines().back(), ::testing::EndsWith("Cluster name must be at least 3 characters long"));
    // core is another cluster of the same project, so renaming edge to it collides.
    EXPECT_EQ(update(alice, edge, "core", "UTC"), "Cluster name already exists");
    // Keeping its own name is no collision, so the cluster being updated is left out of the
    // uniqueness check.
    EXPECT_EQ(update(alice, edge, "edge", "UTC"), "(no error)");
    EXPECT_EQ(update(alice, edge, "remote", "UTC"), "(no error)");                   // another tenant's name is free
    // This name passes although it has only two characters, so the 3-character minimum is met by
    // its 4 bytes.
    EXPECT_EQ(update(alice, edge, "\xc3\xa9\xc3\xa9", "Asia/Tokyo"), "(no error)");  // two characters, 4 bytes
    // The other tenant cannot touch it, even with a valid change.
    EXPECT_EQ(update(bob, edge, "stolen", "UTC"), "Failed to get cluster");

    // Only alice's last successful update is stored, and bob's refused attempt changed nothing.
    const auto row =
        tx().query_first("SELECT cluster_name, cluster_descr, cluster_tz FROM clusters WHERE cluster_uuid=?", edge);
    EXPECT_EQ(row->get_string(0), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(row->get_string(1), "new");
    EXPECT_EQ(row->get_string(2), "Asia/Tokyo");
    // The schedule keeps the zone it was stored with.
    EXPECT_EQ(ClusterRebootSchedule::get_by_cluster_uuid(tx(), edge, home.project_id).cluster_tz, "Asia/Tokyo");
}

// The name check tells whether a name exists in the caller's project, optionally ignoring one
// cluster given by UUID.
TEST_F(ClusterHandlerCreateTest, NameCheck) {
    const auto edge = create(alice, "edge");
    const auto check = [&](const Auth& caller, json body) {
        json reply;
        const auto error =
            error_of([&] { reply = ClusterHandlers::check_cluster_name_if_existing(tx(), caller, body); });
        // Returns the reply as compact JSON text on success, so key order and spacing are part of
        // what is compared.
        return error == "(no error)" ? reply.dump() : error;
    };
    EXPECT_EQ(check(alice, {{"cluster_name", "edge"}}), R"({"cluster_name":"edge","exists":true})");
    EXPECT_EQ(check(alice, {{"cluster_name", "edge"}, {"exclude_cluster_uuid", edge}}),
              R"({"cluster_name":"edge","exists":false})");
    // An exclude_cluster_uuid that is not a string is ignored rather than refused, so edge still
    // counts as existing.
    EXPECT_EQ(check(alice, {{"cluster_name", "edge"}, {"exclude_cluster_uuid", 5}}),
              R"({"cluster_name":"edge","exists":true})");
    EXPECT_EQ(check(alice, {{"cluster_name", "ed"}}), "Cluster name too short");
    // The exclusion is resolved before the length rule.
    EXPECT_EQ(check(alice, {{"cluster_name", "ed"}, {"exclude_cluster_uuid", "nope"}}), "Failed to get cluster");
    // Other tenants and other projects do not see the name.
    EXPECT_EQ(check(bob, {{"cluster_name", "edge"}}), R"({"cluster_name":"edge","exists":false})");
    // bob cannot exclude alice's cluster, because the exclusion is looked up in his own scope and
    // fails.
    EXPECT_EQ(check(bob, {{"cluster_name", "edge"}, {"exclude_cluster_uuid", edge}}), "Failed to get cluster");
    // A user of the same entity acting in lab does not see home's names either, so the check is
    // per project.
    EXPECT_EQ(check(user_in(acme, lab), {{"cluster_name", "edge"}}), R"({"cluster_name":"edge","exists":false})");
}

TEST_F(ClusterHandlerQueryTest, ByUuidAndByName) {
    const auto edge = create(alice, "edge", 2);
    const auto node_id =
        tx().query_first("SELECT MIN(node_id) FROM nodes WHERE cluster_id=?", cluster_id_of(edge))->get_u64(0).value();
    // Specs are stored for the first node only, so exactly one of the two nodes reports non-null
    // specs below.
    NodeSpecs specs;
    specs.cpu_model = "Xeon";
    specs.store(tx(), node_id);

    auto cluster = ClusterHandlers::get_cluster_by_uuid(tx(), alice, {{"cluster_uuid", edge}});
    EXPECT_EQ(cluster["images_on_shared"], true);
    EXPECT_EQ(cluster["cluster_name"], "edge");
    ASSERT_EQ(cluster["nodes"].size(), 2u);
    // Without with_specs the nodes carry no specs key at all, not even null.
    EXPECT_FALSE(cluster["nodes"][0].contains("specs"));

    cluster = ClusterHandlers::get_cluster_by_uuid(tx(), alice, {{"cluster_uuid", edge}, {"with_specs", true}});
    int with_specs = 0;
    for (const auto& node : cluster["nodes"]) {
        ASSERT_TRUE(node.contains("specs"));
        if (!node["specs"].is_null()) ++with_specs;
    }
    EXPECT_EQ(with_specs, 1);

    // Once its container config row is gone, images_on_shared reads false instead of the creation
    // default true.
    tx().exec("DELETE FROM cluster_container_configs WHERE cluster_id=?", cluster_id_of(edge));
    cluster = ClusterHandlers::get_cluster_by_name(tx(), alice, {{"cluster_name", "edge"}});
    EXPECT_EQ(cluster["cluster_uuid"], edge);
    EXPECT_EQ(cluster["images_on_shared"], false);

    // The read by name applies the same 3-character minimum as update and the name check.
    EXPECT_EQ(error_of([&] {
                  ClusterHandlers::get_cluster_by_name(tx(), alice, {{"cluster_name", "ed"}});
              }),
              "Cluster name too short");
    // Another tenant gets the same not-found error by UUID and by name.
    EXPECT_EQ(error_of([&] {
                  ClusterHandlers::get_cluster_by_uuid(tx(), bob, {{"cluster_uuid", edge}});
              }),
              "Cluster not found");
    EXPECT_EQ(error_of([&] {
                  ClusterHandlers::get_cluster_by_name(tx(), bob, {{"cluster_name", "edge"}});
              }),
              "Cluster not found");
}

// Every reply that lists a cluster's nodes lists them by node_id. The storage servers here have the lowest node_ids:
// read through the index on (cluster_id, is_storage_server) with no order, they would come last.
TEST_F(ClusterHandlerQueryTest, EveryReplyListsOneClustersNodesInNodeIdOrder) {
    // Enough nodes elsewhere that the database reads one cluster's nodes through that index, not by a table scan.
    create(alice, "wide", 255);
    // The nodes of "ordered" get node_ids after all 255 of "wide", and by_node_id holds their
    // expected order.
    const auto edge = create(alice, "ordered", 4);
    std::vector<std::string> by_node_id;
    for (const auto& row :
         tx().query("SELECT node_uuid FROM nodes WHERE cluster_id=? ORDER BY node_id", cluster_id_of(edge)))
        by_node_id.push_back(row.get_string(0).value());
    ASSERT_EQ(by_node_id.size(), 4u);
    // The two lowest node_ids become storage servers, which is the case an unordered read through
    // the index would put last.
    tx().exec("UPDATE nodes SET is_storage_server=1 WHERE node_uuid IN (?, ?)", by_node_id[0], by_node_id[1]);

    const auto uuids_of = [](const json& nodes) {
        std::vector<std::string> uuids;
        // A node without a node_uuid key lists as an empty string, so the comparison fails
        // visibly.
        for (const auto& node : nodes) uuids.push_back(node.value("node_uuid", ""));
        return uuids;
    };
    // Picks the ordered cluster out of the project list; if it is missing, the empty array makes
    // the comparison fail.
    const auto listed_in_project = [&] {
        const auto list = ClusterHandlers::get_clusters_by_project(tx(), alice, json::object());
        for (const auto& cluster : list["clusters"])
            if (cluster["cluster_uuid"] == edge) return cluster["nodes"];
        return json::array();
    };
    const std::pair<const char*, std::function<json()>> replies[] = {
        {"w_get_cluster_by_uuid",
         [&] {
             return ClusterHandlers::get_cluster_by_uuid(tx(), alice, {{"cluster_uuid", edge}})["nodes"];
         }},
        {"w_get_cluster_by_uuid with specs",
         [&] {
             return ClusterHandlers::get_cluster_by_uuid(tx(), alice,
                                                         {{"cluster_uuid", edge}, {"with_specs", true}})["nodes"];
         }},
        {"w_get_cluster_by_name",
         [&] {
             return ClusterHandlers::get_cluster_by_name(tx(), alice, {{"cluster_name", "ordered"}})["nodes"];
         }},
        {"w_get_project_clusters", listed_in_project},
    };
    // Every reply is compared with the same expected order and labelled with its method name on
    // failure.
    for (const auto& [method, nodes] : replies) EXPECT_EQ(uuids_of(nodes()), by_node_id) << method;
}

TEST_F(ClusterHandlerQueryTest, ProjectAndEntityLists) {
    const auto edge = create(alice, "edge", 1);
    // One cluster in lab, which belongs to alice's entity but not to her project, and one of
    // bob's.
    const auto other = create(user_in(acme, lab), "lab-cluster");
    create(bob, "remote", 2);
    // Times past 2038 survive the round trip.
    tx().exec(
        "UPDATE clusters SET last_seen_tstamp=5000000000, last_updated=5000000001, cluster_ip='10.0.0.9', "
        "warning_nodes=2 WHERE cluster_uuid=?",
        edge);

    const auto project_list = ClusterHandlers::get_clusters_by_project(tx(), alice, json::object());
    ASSERT_EQ(project_list["clusters"].size(), 1u);
    const auto& listed = project_list["clusters"][0];
    EXPECT_EQ(listed["cluster_uuid"], edge);
    // 5000000000 is beyond 2147483647, the 32-bit signed limit, so these values match only if they
    // are kept as 64-bit integers.
    EXPECT_EQ(listed["last_seen_tstamp"], 5000000000);
    EXPECT_EQ(listed["last_updated"], 5000000001);
    EXPECT_EQ(listed["cluster_ip"], "10.0.0.9");
    EXPECT_EQ(listed["warning_nodes"], 2);
    // Columns left untouched keep their creation defaults: velmorfs_config false and
    // images_on_shared true.
    EXPECT_EQ(listed["velmorfs_config"], false);
    EXPECT_EQ(listed["images_on_shared"], true);
    ASSERT_EQ(listed["nodes"].size(), 1u);
    // The listed node carries a specs key even without with_specs, and it is null because none
    // were stored.
    EXPECT_TRUE(listed["nodes"][0]["specs"].is_null());
    EXPECT_EQ(listed["nodes"][0]["node_index"], 0);

    // The entity list shows the projects alice is no member of, and nothing of the other tenant.
    std::set<std::string> uuids;
    const auto entity_list = ClusterHandlers::get_clusters_by_entity(tx(), alice, json::object());
    for (const auto& c : entity_list["clusters"]) uuids.insert(c["cluster_uuid"].get<std::string>());
    // Both acme clusters appear, and bob's is absent.
    EXPECT_EQ(uuids, (std::set<std::string>{edge, other}));

    // A tenant with a project but no clusters gets an empty clusters array, not a missing key.
    const auto quiet = add_entity("quiet");
    const auto empty = user_in(quiet, add_project(quiet, "q"));
    EXPECT_EQ(ClusterHandlers::get_clusters_by_project(tx(), empty, json::object()), json::parse(R"({"clusters":[]})"));
    EXPECT_EQ(ClusterHandlers::get_clusters_by_entity(tx(), empty, json::object()), json::parse(R"({"clusters":[]})"));
}

TEST_F(ClusterHandlerCountTest, EntityAndProjectScopes) {
    // Returns the reply as compact JSON text, or the caught error message.
    const auto count_of = [&](const Auth& caller, const std::string& scope) {
        json reply;
        const auto error = error_of([&] {
            reply = ClusterHandlers::get_clusters_count(tx(), caller, {{"scope", scope}});
        });
        return error == "(no error)" ? reply.dump() : error;
    };
    // Before any cluster exists, both counts are zero.
    EXPECT_EQ(count_of(alice, "all"), R"({"clusters_count":0,"clusters_online":0})");

    const std::int64_t now = now_unix();
    const auto seen = [&](const std::string& uuid, std::int64_t at) {
        tx().exec("UPDATE clusters SET last_seen_tstamp=? WHERE cluster_uuid=?", at, uuid);
    };
    // 110 and 130 seconds ago fall on either side of the 120-second online window tested below.
    seen(create(alice, "just-in"), now - 110);
    seen(create(alice, "just-out"), now - 130);
    create(alice, "never");  // last seen 0
    seen(create(user_in(acme, lab), "lab"), now);
    seen(create(bob, "remote"), now);

    // "all" counts acme's four clusters, of which just-in and lab are online; bob's remote is left
    // out.
    EXPECT_EQ(count_of(alice, "all"), R"({"clusters_count":4,"clusters_online":2})");
    // home holds just-in, just-out and never, and only just-in is online.
    EXPECT_EQ(count_of(alice, home.project_uuid), R"({"clusters_count":3,"clusters_online":1})");
    // lab's single cluster was seen at now, so it counts as online.
    EXPECT_EQ(count_of(alice, lab.project_uuid), R"({"clusters_count":1,"clusters_online":1})");
    EXPECT_EQ(count_of(bob, "all"), R"({"clusters_count":1,"clusters_online":1})");
    // A project of another entity reads like an unknown one.
    EXPECT_EQ(count_of(bob, home.project_uuid), "No project");
    EXPECT_EQ(count_of(alice, away.project_uuid), "No project");
    // The scope word is matched exactly, so other case or a leading space is taken as a project
    // UUID and not found.
    EXPECT_EQ(count_of(alice, "ALL"), "No project");
    EXPECT_EQ(count_of(alice, " all"), "No project");
    // A body without a scope is refused as invalid input.
    EXPECT_EQ(error_of([&] { ClusterHandlers::get_clusters_count(tx(), alice, json::object()); }), "Invalid Input");
}

// Exactly 120 seconds ago still counts as online and 121 does not, for both the entity and the
// project count, while the total ignores the window.
TEST_F(ClusterHandlerCountTest, OnlineWindowIsInclusive) {
    const std::int64_t now = now_unix();
    tx().exec("UPDATE clusters SET last_seen_tstamp=? WHERE cluster_uuid=?", now - 120, create(alice, "edge"));
    tx().exec("UPDATE clusters SET last_seen_tstamp=? WHERE cluster_uuid=?", now - 121, create(alice, "core"));
    // The time is passed in explicitly, so the boundary does not shift with the clock between the
    // updates and the counts.
    EXPECT_EQ(Cluster::get_online_clusters_count_by_entity_id(tx(), acme.entity_id, now), 1u);
    EXPECT_EQ(Cluster::get_online_clusters_count_by_project_uuid(tx(), home.project_uuid, acme.entity_id, now), 1u);
    EXPECT_EQ(Cluster::get_clusters_count_by_project_uuid(tx(), home.project_uuid, acme.entity_id), 2u);
}

TEST_F(ClusterHandlerTest, NodeCallerIsRefusedByBrowserHandlers) {
    const auto node = Auth::for_node(1, 1, acme.entity_id, home.project_id);
    EXPECT_EQ(error_of([&] { ClusterHandlers::get_clusters_by_project(tx(), node, json::object()); }), "Auth Error");
    // Create with an empty body gives Auth Error rather than Invalid Input, so a node caller is
    // refused before the input is checked.
    EXPECT_EQ(error_of([&] { ClusterHandlers::create_cluster(tx(), node, json::object()); }), "Auth Error");
}

}  // namespace
}  // namespace jix::testing
