// The node-agent methods over a real connection: the dispatcher's replies, the last-seen stamp and its rollback,
// the configuration document of a cluster, and an agent that uploads a file to its end across sessions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "jixshared/records/seed_defaults.hpp"
#include "jixshared/util/base64.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

// Identifies one node for the agent-side calls: the two UUIDs travel in each request body through
// as_node, while node_id is the database key used for direct queries and for ordering.
struct Agent {
    std::string cluster_uuid;
    std::string node_uuid;
    std::uint64_t node_id = 0;
};

// SetUp writes and commits two tenants and the owner's default metric policy before starting the
// server, then connects a client to the server's port, and only then creates the clusters through
// the API, since that needs both the running server and the tenants' tokens.
class NodeAgentOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        create_latest_schema();
        {
            auto lease = test_pool()->acquire();
            db::Tx tx(*lease);
            const auto passwd_hash = passwd::sha256("node-agent-test-password");
            owner_ = add_tenant(tx, "owner", passwd_hash);
            rival_ = add_tenant(tx, "rival", passwd_hash);
            seed_defaults::store_default_metric_policy(tx, owner_.project.project_id);
            // Committing before the server starts lets the server's own connections see both
            // tenants.
            tx.commit();
        }
        server_ = CorvaneProcess::start({});
        client_.emplace(HttpClient::plain(server_->port()));
        // The owner gets a three-node cluster and the rival a one-node one, so tests can show that
        // another cluster's node or file stays separate.
        cluster_ = create_cluster(owner_, "edge", 3);
        far_ = create_cluster(rival_, "far", 1);
    }

    // A cluster of `nodes` nodes made by the browser method; the agents of its nodes by index.
    std::vector<Agent> create_cluster(const Tenant& tenant, const char* name, int nodes) {
        const json created = call(*client_, "w_create_cluster",
                                  {{"_token", tenant.token},
                                   {"cluster_name", name},
                                   {"cluster_descr", "agents"},
                                   {"node_cnt", nodes},
                                   {"cluster_tz", "UTC"}});
        // The UUID from the reply is the key for reading the new nodes straight from the database.
        const std::string cluster_uuid = created.value("cluster_uuid", "");
        std::vector<Agent> agents;
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        for (const auto& n : Node::get_nodes_by_cluster(tx, cluster_uuid))
            agents.push_back({cluster_uuid, n.node_uuid, n.node_id});
        // Sorting by node_id makes cluster_[i] the node the configuration test expects at
        // node_index i.
        std::sort(agents.begin(), agents.end(), [](const Agent& a, const Agent& b) { return a.node_id < b.node_id; });
        return agents;
    }
    // A node caller is identified by these two fields instead of a _token; any values already in
    // the body are overwritten.
    json as_node(const Agent& agent, json body) {
        body["_node"] = agent.node_uuid;
        body["_cluster"] = agent.cluster_uuid;
        return body;
    }
    json node_call(const Agent& agent, std::string_view method, json body = json::object()) {
        return call(*client_, method, as_node(agent, std::move(body)));
    }
    // Runs `sql` with the parameters on its own committed transaction.
    template <class... A>
    void exec(std::string_view sql, const A&... params) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        tx.exec(sql, params...);
        tx.commit();
    }
    std::int64_t last_seen(const Agent& agent) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // Gives -1 when no stamp is found, which is distinct from 0, the stamp of a node never
        // seen.
        return Node::get_last_seen_by_id(tx, agent.node_id).value_or(-1);
    }

    Tenant owner_;
    Tenant rival_;
    std::unique_ptr<CorvaneProcess> server_;
    // Held in an optional because the client can only be built once SetUp knows the server's port.
    std::optional<HttpClient> client_;
    std::vector<Agent> cluster_;
    std::vector<Agent> far_;
};

TEST_F(NodeAgentOverHttp, DispatcherChecksTheCallerThenTheExactName) {
    const Agent& agent = cluster_[0];
    // A user is refused before the name is looked at.
    for (const char* method : {"h_upload_node_log_chunk", "h_no_such_method"})
        EXPECT_EQ(user_msg(call(*client_, method, {{"_token", owner_.token}})), "Auth Error") << method;
    // Another cluster's node with this cluster's UUID is no caller at all.
    EXPECT_EQ(user_msg(call(*client_, "h_get_known_log_lengths",
                            {{"_node", far_[0].node_uuid},
                             {"_cluster", agent.cluster_uuid},
                             {"filenames", json::array()},
                             {"log_type", 0}})),
              "Unauthenticated");
    // The caller is a valid node, yet a differently cased name, a longer name and a shorter name
    // are all refused, so only the exact method name is dispatched.
    for (const char* method : {"H_upload_node_specs", "h_upload_node_specsX", "h_upload_node_spec"})
        EXPECT_EQ(user_msg(node_call(agent, method)), "Not yet implemented") << method;

    // A newly created node starts with a stamp of 0, and the first successful call sets it.
    EXPECT_EQ(last_seen(agent), 0);
    const json known = node_call(agent, "h_get_known_log_lengths", {{"filenames", json::array()}, {"log_type", 0}});
    EXPECT_EQ(known, json({{"_status", "OK"}, {"known", json::array()}}));
    EXPECT_GT(last_seen(agent), 0);

    // A request that fails after the stamp leaves the node as unseen as before.
    exec("UPDATE nodes SET last_seen_tstamp=0 WHERE node_id=?", agent.node_id);
    const json good_chunk = {{"filename", "a.log"}, {"offset", 0}, {"data", "YWJj"}, {"log_type", 0}};
    // Each body breaks one rule of the chunk method: a missing offset, data containing a blank,
    // data of three characters, log type 3, or a 257-character filename that fails only when the
    // chunk is appended.
    const std::pair<json, const char*> failures[] = {
        {{{"filename", "a.log"}, {"data", "YWJj"}, {"log_type", 0}}, "Invalid Input"},
        {{{"filename", "a.log"}, {"offset", 0}, {"data", "YWJ j"}, {"log_type", 0}}, "Invalid data"},
        {{{"filename", "a.log"}, {"offset", 0}, {"data", "YWI"}, {"log_type", 0}}, "Invalid data"},
        {{{"filename", "a.log"}, {"offset", 0}, {"data", "YWJj"}, {"log_type", 3}}, "Invalid log type"},
        {{{"filename", std::string(257, 'f')}, {"offset", 0}, {"data", "YWJj"}, {"log_type", 0}},
         "Failed to append chunk"},
    };
    for (const auto& [body, message] : failures)
        EXPECT_EQ(user_msg(node_call(agent, "h_upload_node_log_chunk", body)), message) << body.dump();
    // An entry that is a number instead of a name makes the whole request invalid.
    EXPECT_EQ(user_msg(node_call(agent, "h_get_known_log_lengths", {{"filenames", {"a", 5}}, {"log_type", 0}})),
              "Invalid Input");
    // No addresses have been stored for this node yet, so no address it sends can match.
    EXPECT_EQ(user_msg(node_call(agent, "h_get_current_node_config_files", {{"ips", {"192.0.2.1"}}})),
              "Node config mismatch");
    // A host name longer than its column: the method's own text, not the database's.
    EXPECT_EQ(user_msg(node_call(agent, "h_upload_node_specs", {{"hostname", std::string(200, 'h')}})),
              "Failed to update node name");
    // Every failure above came after the stamp would have been set, so the stamp was rolled back
    // with each failed request.
    EXPECT_EQ(last_seen(agent), 0);

    // The good chunk from the list above now succeeds at offset 0, and its reply carries both the
    // new known length and a status.
    const json reply = node_call(agent, "h_upload_node_log_chunk", good_chunk);
    EXPECT_EQ(reply.value("_status", ""), "OK") << reply.dump();
    EXPECT_TRUE(reply.contains("new_known_length") && reply.contains("status")) << reply.dump();
    EXPECT_GT(last_seen(agent), 0);
}

// One keep-alive connection of an agent: each failing call prints its own lines once, and every good call after them
// prints its one summary line, never the failed calls' lines again, nor its own lines and reply.
TEST_F(NodeAgentOverHttp, CallsAfterAFailedOneOnTheSameConnectionPrintOnlyTheirOwnLines) {
    const Agent& agent = cluster_[0];
    // Specs without a serial number are refused and print one set_node_specs line.
    EXPECT_EQ(user_msg(node_call(agent, "h_upload_node_specs", {{"hostname", "n1"}})), "Invalid Input");
    // A user's token on a node method is refused and prints one line naming the non-node caller.
    EXPECT_EQ(user_msg(call(*client_, "h_get_known_log_lengths", {{"_token", owner_.token}})), "Auth Error");
    constexpr int GOOD_CALLS = 100;
    for (int i = 0; i < GOOD_CALLS; ++i) {
        const json known = node_call(agent, "h_get_known_log_lengths", {{"filenames", json::array()}, {"log_type", 0}});
        ASSERT_EQ(known.value("_status", ""), "OK") << known.dump();
    }

    const std::string out = server_->settled_stdout();
    // Counts occurrences by moving one character past each match, so overlapping matches are
    // counted too.
    const auto count = [&out](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("set_node_specs: /hardware/system/serial_number not found in "), 1u) << out;
    EXPECT_EQ(count("Auth OK but not node: "), 1u) << out;
    // Each of the 100 good calls prints exactly one timing line.
    EXPECT_EQ(count(" ms: h_get_known_log_lengths for "), static_cast<std::size_t>(GOOD_CALLS)) << out;
    // The only call whose path is printed is the one refused to a user, because the failing node
    // call used a different method.
    EXPECT_EQ(count("Path: h_get_known_log_lengths"), 1u) << "only the call refused to a user prints its lines";
    EXPECT_EQ(count("Returning json"), 0u) << out;
}

// A failing call with a body of megabytes prints a log of a few KiB that still shows the body's beginning and the
// length of the whole.
TEST_F(NodeAgentOverHttp, AFailedCallWithALargeBodyPrintsItsBeginningAndLength) {
    const Agent& agent = cluster_[0];
    // Three million characters of data with no offset fail input checking before the data is used.
    const std::string data(3'000'000, 'A');
    // The output length taken before the call restricts the checks to what this call printed.
    const std::size_t before = server_->settled_stdout().size();
    EXPECT_EQ(user_msg(node_call(agent, "h_upload_node_log_chunk",
                                 {{"filename", "big.log"}, {"data", data}, {"log_type", 0}})),
              "Invalid Input");
    const std::string printed = server_->settled_stdout().substr(before);

    // Expected rendering of the whole body, with keys in sorted order and both identity fields
    // masked as ***.
    const std::string rendered = R"(Object {"_cluster": String("***"), "_node": String("***"), "data": String(")" +
                                 data + R"("), "filename": String("big.log"), "log_type": Number(0)})";
    // The printed line must contain the first 200 characters of that rendering.
    const auto line = printed.find("upload_log_chunk: /offset not found in " + rendered.substr(0, 200));
    ASSERT_NE(line, std::string::npos) << printed.substr(0, 2000);
    // The rendering is cut after some characters of data and ends with the length of the whole
    // rendering, which is over three million bytes because it includes every data character plus
    // the surrounding text.
    EXPECT_NE(printed.find("AAAA... (" + std::to_string(rendered.size()) + " bytes)\n", line), std::string::npos);
    EXPECT_LT(printed.size(), 64u * 1024u);
    // Because of the masking, the node's UUID never reaches the output.
    EXPECT_EQ(printed.find(agent.node_uuid), std::string::npos);
}

// An agent sends a file in chunks, answers every reply like the real agent (resend from the returned length), and
// a later session resumes from what the server holds; another node's file of the same name is its own.
TEST_F(NodeAgentOverHttp, AgentResumesFilesToTheirEnd) {
    std::string log;
    // 10 lines of 10 bytes, 90 of 11 and 200 of 12 make 3,490 bytes.
    for (int i = 0; i < 300; ++i) log += "message " + std::to_string(i) + "\n";
    std::string metrics;
    // One JSON sample per line, with timestamps 1000, 1010 and so on up to 1490.
    for (int i = 0; i < 50; ++i)
        metrics +=
            R"({"timestamp": )" + std::to_string(1000 + i * 10) + R"(, "cpu_load": 5, "memory": {"total": 8})" + "}\n";
    const std::vector<std::pair<std::string, std::string>> files = {{"syslog", log}, {"metrics.log.1", metrics}};

    // One agent session: ask for the known lengths of both files, then send each file from its
    // known length up to stop_at in pieces of at most 700 bytes.
    auto upload = [&](const Agent& agent, std::size_t stop_at) {
        json names = json::array();
        for (const auto& f : files) names.push_back(f.first);
        const json known = node_call(agent, "h_get_known_log_lengths", {{"filenames", names}, {"log_type", 1}});
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [name, content] = files[i];
            // The reply lists the files in the order they were requested.
            ASSERT_EQ(known.at("known").at(i).at("filename"), name);
            std::uint64_t offset = known["known"][i]["length"].get<std::uint64_t>();
            const std::size_t end = std::min(stop_at, content.size());
            while (offset < end) {
                // If every reply advances by the whole piece, the first syslog session sends 700,
                // 700 and 600 bytes and stops at 2,000, and the second sends 700, 700 and 90 bytes
                // to reach 3,490.
                const std::string piece = content.substr(offset, std::min<std::size_t>(700, end - offset));
                const json reply = node_call(
                    agent, "h_upload_node_log_chunk",
                    {{"filename", name}, {"offset", offset}, {"data", base64::encode(piece)}, {"log_type", 1}});
                ASSERT_EQ(reply.value("_status", ""), "OK") << reply.dump();
                const auto next = reply["new_known_length"].get<std::uint64_t>();
                // The next offset comes from the server, so a shorter accepted length makes the
                // agent resend from there.
                ASSERT_LE(next, end);
                // A metrics piece cut inside a line keeps that line for the next session.
                if (name.starts_with("metrics") && reply["status"] == "Rejected") break;
                offset = next;
            }
        }
    };
    upload(cluster_[0], 2000);  // the first session stops part way
    upload(cluster_[0], std::string::npos);
    // The rival's node sends files of the same names, but only up to 500 bytes.
    upload(far_[0], 500);

    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    // One row per file, with its known length and the total bytes of its stored segments; the LEFT
    // JOIN gives 0 for a file with no segments, and rows are ordered by node and then by name.
    const auto stored = tx.query(
        "SELECT f.node_id, f.filename, f.known_length, COALESCE(SUM(LENGTH(s.segment_data)), 0) FROM log_files f LEFT "
        "JOIN log_segments s ON s.log_file_id = f.log_file_id GROUP BY f.log_file_id ORDER BY f.node_id, f.filename");
    // Two files for each of the two nodes.
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].get_string(1), "metrics.log.1");
    // Although sessions stopped early on rejected pieces, the metrics file still reaches its full
    // length.
    EXPECT_EQ(stored[0].get_u64(2), metrics.size());
    EXPECT_EQ(stored[0].get_u64(3), 0u);  // a metrics file keeps its samples, not its text
    EXPECT_EQ(stored[1].get_string(1), "syslog");
    EXPECT_EQ(stored[1].get_u64(2), log.size());
    EXPECT_EQ(stored[1].get_u64(3), log.size());
    // The owner's nodes were created first, so the rival's files sort after them.
    EXPECT_EQ(stored[2].get_u64(0), far_[0].node_id);
    EXPECT_EQ(stored[3].get_u64(2), 500u);
    // Joining the segments in index order must reproduce the text exactly across both sessions.
    std::string content;
    for (const auto& row : tx.query("SELECT s.segment_data FROM log_segments s JOIN log_files f ON s.log_file_id = "
                                    "f.log_file_id WHERE f.node_id=? AND f.filename='syslog' ORDER BY s.segment_index",
                                    cluster_[0].node_id))
        content += row.get_string(0).value();
    EXPECT_TRUE(content == log);
    // Only this node's rows are counted: one sample for each of the 50 lines, with none from the
    // rival's file of the same name.
    EXPECT_EQ(tx.query_first("SELECT COUNT(*) FROM node_metrics WHERE node_id=?", cluster_[0].node_id)->get_u64(0),
              50u);
}

// The whole document a storage-server node of a three-node NFS cluster gets, and the addresses that prove a node.
TEST_F(NodeAgentOverHttp, ConfigurationDocumentOfAnNfsCluster) {
    const std::string uuid = cluster_[0].cluster_uuid;
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const char* names[] = {"alpha", "beta", "gamma"};
        // Comma-separated lists; the third node is given no addresses at all.
        const char* frontends[] = {"10.0.0.1,fd00::1", "10.0.0.2", ""};
        const char* backends[] = {"192.168.0.1", "192.168.0.2", ""};
        for (std::size_t i = 0; i < 3; ++i) {
            // Node 1 is the storage server, node 0 carries tag mask 0x101, and each node gets a
            // distinct stamp of 1,700,000,000 plus its index.
            tx.exec(
                "UPDATE nodes SET node_name=?, node_descr=?, frontend_ips=?, backend_ips=?, "
                "is_storage_server=?, placement_tag_mask=?, last_seen_tstamp=? WHERE node_id=?",
                names[i], std::string("rack ") + names[i], frontends[i], backends[i], i == 1, i == 0 ? 0x101 : 0,
                1'700'000'000 + static_cast<std::int64_t>(i), cluster_[i].node_id);
        }
        // The name is stored with surrounding blanks, and the document shows it trimmed.
        PlacementTag::update_placement_tag_name(tx, 0x100, " ssd ");
        // Option value 3 shows up in the document as the two names noatime and hard.
        Cluster::set_shared_storage_config_by_uuid(tx, uuid, owner_.project.project_id, SharedStorageType::Nfs,
                                                   "nfs.example:/export", 3);
        // The leading blank is kept unchanged in the document, unlike the tag name.
        tx.exec("UPDATE clusters SET cluster_ip=' 10.0.0.100' WHERE cluster_uuid=?", uuid);
        tx.exec(
            "UPDATE cluster_notes n JOIN clusters c ON n.cluster_id = c.cluster_id SET n.site_id='S-1', "
            "n.site_contact='Ana' WHERE c.cluster_uuid=?",
            uuid);
        tx.commit();
    }
    // Builds the expected entry for node i from the values written above.
    auto node = [&](std::size_t i, json backend, json frontend, int mask, json tag_names) {
        const char* names[] = {"alpha", "beta", "gamma"};
        return json{{"backend_ips", std::move(backend)},
                    {"frontend_ips", std::move(frontend)},
                    {"is_storage_server", i == 1},
                    {"last_seen_tstamp", 1'700'000'000 + i},
                    {"node_descr", std::string("rack ") + names[i]},
                    {"node_index", i},
                    {"node_name", names[i]},
                    {"node_uuid", cluster_[i].node_uuid},
                    {"placement_tag_mask", mask},
                    {"placement_tag_names", std::move(tag_names)}};
    };
    // Address lists come back split into arrays, and an empty list becomes one empty string;
    // local_node is index 1 because cluster_[1] is the caller.
    const json expected = {{"_status", "OK"},
                           {"cfg",
                            {{"cluster",
                              {{"cluster_ip", " 10.0.0.100"},
                               {"cluster_notes",
                                {{"access_policy", ""},
                                 {"additional_notes", ""},
                                 {"cluster_address", ""},
                                 {"site_contact", "Ana"},
                                 {"site_id", "S-1"},
                                 {"site_phone_number", ""}}},
                               {"images_on_shared", true},
                               {"log_dir", "/var/log/velmord"},
                               {"log_max_upload_size", 10485760},
                               {"shared_storage",
                                {{"options", 3},
                                 {"options_names", {"noatime", "hard"}},
                                 {"server", "nfs.example:/export"},
                                 {"type", "nfs"}}},
                               {"uuid", uuid}}},
                             {"local_node", {{"index", 1}}},
                             {"node0", node(0, {"192.168.0.1"}, {"10.0.0.1", "fd00::1"}, 0x101, {"GPU", "ssd"})},
                             {"node1", node(1, {"192.168.0.2"}, {"10.0.0.2"}, 0, json::array())},
                             {"node2", node(2, {""}, {""}, 0, json::array())},
                             {"node_tls",
                              {{"ca_bundles_pem", json::array()},
                               {"enabled", false},
                               {"node_cert_pem", ""},
                               {"node_key_pem", ""},
                               {"not_after_unix", 0}}}}}};
    // The storage server proves itself by its back-end address, blanks around it trimmed, among other entries.
    const json doc =
        node_call(cluster_[1], "h_get_current_node_config_files", {{"ips", {5, " 192.168.0.2\n", "10.9.9.9"}}});
    EXPECT_EQ(doc, expected) << doc.dump(2);
    // Still the value written above, not the time of this call.
    EXPECT_EQ(last_seen(cluster_[1]), 1'700'000'001);  // the document does not stamp the node

    // By a front-end address too; another node's address, blanks only or no array at all prove nothing.
    EXPECT_EQ(node_call(cluster_[0], "h_get_current_node_config_files", {{"ips", {"fd00::1"}}})
                  .at("/cfg/local_node/index"_json_pointer),
              0);
    // An address of another node is a mismatch, while an array with no usable string, a plain
    // string or a missing field is a format error.
    const std::pair<json, const char*> refused[] = {
        {{{"ips", {"10.0.0.2"}}}, "Node config mismatch"},
        {{{"ips", {" ", 7}}}, "Invalid ips format"},
        {{{"ips", "10.0.0.1"}}, "Invalid ips format"},
        {json::object(), "Invalid ips format"},
    };
    for (const auto& [body, message] : refused)
        EXPECT_EQ(user_msg(node_call(cluster_[0], "h_get_current_node_config_files", body)), message) << body.dump();
    // A node without addresses can never prove itself.
    EXPECT_EQ(user_msg(node_call(cluster_[2], "h_get_current_node_config_files", {{"ips", {"10.0.0.3"}}})),
              "Node config mismatch");
}

}  // namespace
}  // namespace jix::testing
