/*
 * Exercises set_node_specs as an agent would call it, against the nodes and node_specs tables. The
 * NodeAgentTest fixture supplies the agent caller, the edge and far clusters' node ids and the
 * last_seen and count helpers. Each test builds one full request, changes single fields, and then
 * reads back the node's name, its last-seen time and the stored NodeSpecs. The tests cover three
 * outcomes: what becomes a column, a summary or leftover JSON; when the name is kept; and which
 * failures refuse the whole call.
 */
#include "corvane/handlers/node_handlers.hpp"
#include "jixshared/records/node_specs.hpp"
#include "tests/db/handlers/node_agent_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::NodeHandlers;
using nlohmann::json;

// body() sends built() through dump and parse, so that numbers are typed the way an agent's
// request text would arrive.
class NodeSpecsHandlerTest : public NodeAgentTest {
protected:
    // As the agent's text would parse: non-negative numbers as unsigned integers.
    json body(const std::string& node_uuid) { return json::parse(built(node_uuid).dump()); }
    // Several values have the wrong type or range on purpose: a size of -5, a partition size of
    // 1.5, a bare 7 among the devices and "no" for is_wireless. The top-level "extra" field shows
    // that unknown keys are not stored anywhere.
    json built(const std::string& node_uuid) {
        return {{"_node", node_uuid},
                {"hostname", " \tworker-1\n"},
                {"hardware",
                 {{"system", {{"serial_number", "SN1"}, {"manufacturer", "Acme"}, {"product_name", "Box"}}},
                  {"cpu",
                   {{"vendor_id", "GenuineX"},
                    {"model_name", "X1"},
                    {"core_count", 8},
                    {"thread_count", 16},
                    {"max_frequency_mhz", 3200},
                    {"flags", "sse"}}},
                  {"memory", {{"total_kb", 1024}, {"total_swap_kb", 0}}},
                  {"gpu", {{"model", "G"}}},
                  {"disks",
                   {{"devices", json::array({{{"name", "sda"}, {"size_bytes", -5}, {"serial", "x"}},
                                             {{"name", "sdb"},
                                              {"model", "M"},
                                              {"size_bytes", 10},
                                              {"partitions", json::array({{{"name", "sdb1"}, {"size_bytes", 1.5}}})}},
                                             7})}}},
                  {"networks",
                   {{"interfaces",
                     json::array(
                         {{{"interface", "eth0"}, {"mac_address", "aa"}, {"is_wireless", "no"}, {"speed", 1000}}})}}}}},
                {"software", {{"os", {{"name", "Debian"}, {"version", "12"}, {"kernel", "6.1"}}}}},
                {"extra", "dropped"}};
    }
    std::string node_name(std::uint64_t node_id) {
        return tx().query_first("SELECT node_name FROM nodes WHERE node_id=?", node_id)->get_string(0).value();
    }
};

TEST_F(NodeSpecsHandlerTest, StoresColumnsSummariesAndTheRest) {
    const auto node_id = edge.node_ids[0];
    EXPECT_EQ(NodeHandlers::set_node_specs(tx(), agent, body(node_uuid(node_id))), json({{"ok", true}}));
    // The hostname " \tworker-1\n" is trimmed on both sides before it becomes the node name.
    EXPECT_EQ(node_name(node_id), "worker-1");
    // A successful specs call also stamps the node as seen.
    EXPECT_GT(last_seen(node_id), 0);

    const auto specs = NodeSpecs::get_node_specs(tx(), node_id).value();
    EXPECT_EQ(specs.serial_number, "SN1");
    EXPECT_EQ(specs.cpu_threads, 16u);
    EXPECT_EQ(specs.cpu_max_frequency_mhz, 3200u);
    EXPECT_EQ(specs.os_version, "12");
    // Values that are unusable are replaced with defaults, not refused: -5 and 1.5 become size 0,
    // and the element 7 becomes an entry with all fields empty. The disk serial appears neither
    // here nor in other_specs_json.
    EXPECT_EQ(specs.disks_summary, json::parse(R"([
        {"model": "", "name": "sda", "partitions": [], "size_bytes": 0},
        {"model": "M", "name": "sdb", "partitions": [{"name": "sdb1", "size_bytes": 0}], "size_bytes": 10},
        {"model": "", "name": "", "partitions": [], "size_bytes": 0}])"));
    EXPECT_EQ(specs.networks_summary,
              json::parse(R"([{"interface": "eth0", "is_wireless": false, "mac_address": "aa"}])"));
    // Only fields that are not mapped to a column or a summary remain, such as cpu flags, gpu
    // model and kernel. Mapped fields are removed and leave empty objects behind, and "extra" is
    // not kept.
    EXPECT_EQ(specs.other_specs_json, json::parse(R"({
        "hardware": {"cpu": {"flags": "sse"}, "disks": {}, "gpu": {"model": "G"}, "memory": {}, "networks": {},
                     "system": {}},
        "software": {"os": {"kernel": "6.1"}}})"));
}

TEST_F(NodeSpecsHandlerTest, BlankOrDashHostnameKeepsTheName) {
    const auto node_id = edge.node_ids[0];
    tx().exec("UPDATE nodes SET node_name='kept' WHERE node_id=?", node_id);
    // A dash, an empty text, a text of only whitespace and a non-text each leave the stored name
    // unchanged.
    for (const json& hostname : {json("-"), json(""), json(" \n "), json(5)}) {
        SCOPED_TRACE(hostname.dump());
        auto request = body(node_uuid(node_id));
        request["hostname"] = hostname;
        NodeHandlers::set_node_specs(tx(), agent, request);
        EXPECT_EQ(node_name(node_id), "kept");
    }
    auto request = body(node_uuid(node_id));
    request.erase("hostname");
    request["hardware"]["cpu"].erase("max_frequency_mhz");
    NodeHandlers::set_node_specs(tx(), agent, request);
    EXPECT_EQ(node_name(node_id), "kept");
    // A missing max frequency is stored as null, while a missing OS version refuses the call.
    EXPECT_EQ(NodeSpecs::get_node_specs(tx(), node_id)->cpu_max_frequency_mhz, std::nullopt);
    // The second store replaces the node's specs row; it does not add another one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM node_specs WHERE node_id=?", node_id), 1u);
}

TEST_F(NodeSpecsHandlerTest, RefusesMissingValuesAndOtherTenantsNodes) {
    auto request = body(node_uuid(edge.node_ids[0]));
    request["software"]["os"].erase("version");
    EXPECT_EQ(error_of([&] { NodeHandlers::set_node_specs(tx(), agent, request); }), "Invalid Input");

    // A node of another tenant's cluster is unknown within the caller's project.
    EXPECT_EQ(error_of([&] { NodeHandlers::set_node_specs(tx(), agent, body(node_uuid(far.node_ids[0]))); }),
              "Failed to get node");
    // A refused call touches neither the last-seen time nor the specs.
    EXPECT_EQ(last_seen(far.node_ids[0]), 0);
    EXPECT_EQ(NodeSpecs::get_node_specs(tx(), far.node_ids[0]), std::nullopt);
}

TEST_F(NodeSpecsHandlerTest, DatabaseFailureAnswersTheMethodsOwnText) {
    auto request = body(node_uuid(edge.node_ids[0]));
    // 200 characters makes the name update fail, so the reply names that step.
    request["hostname"] = std::string(200, 'h');  // longer than the node name's column
    EXPECT_EQ(error_of([&] { NodeHandlers::set_node_specs(tx(), agent, request); }), "Failed to update node name");
    // The database's own text goes to the task log only.
    EXPECT_THAT(log_lines(), ::testing::Contains(::testing::HasSubstr("Data too long")));
}

}  // namespace
}  // namespace jix::testing
