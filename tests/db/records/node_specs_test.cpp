#include "jixshared/records/node_specs.hpp"

#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using NodeSpecsTest = ClusterTest;

NodeSpecs sample() {
    return NodeSpecs{
        .serial_number = "SN-1",
        .manufacturer = "Acme",
        .product_name = "Box",
        .cpu_vendor = "GenuineIntel",
        .cpu_model = "Xeon",
        .cpu_cores = 8,
        .cpu_threads = 16,
        .cpu_max_frequency_mhz = 3200,
        .ram_total_kb = 16384000,
        .ram_swap_total_kb = 0,
        .os_name = "Debian",
        .os_version = "12",
        .updated_tstamp = 1700000000,
        .disks_summary = nlohmann::json::parse(R"([{"name": "sda", "size_bytes": 1000}])"),
        .networks_summary = nlohmann::json::parse(R"([{"interface": "eth0", "is_wireless": false}])"),
        .other_specs_json = nlohmann::json::parse(R"({"hardware": {"cpu": {"cache_kb": 512}}})"),
    };
}

TEST_F(NodeSpecsTest, UploadsKeepOneRowPerNodeAlsoWhenUnchanged) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge", 1);
    const auto node_id = cluster.node_ids[0];
    EXPECT_EQ(NodeSpecs::get_node_specs(tx(), node_id), std::nullopt);

    auto specs = sample();
    specs.store(tx(), node_id);
    specs.store(tx(), node_id);  // identical values: the server reports no changed row
    EXPECT_EQ(NodeSpecs::get_node_specs(tx(), node_id), specs);
    specs.os_version = "13";
    specs.store(tx(), node_id);
    EXPECT_EQ(NodeSpecs::get_node_specs(tx(), node_id), specs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM node_specs WHERE node_id=?", node_id), 1u);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(NodeSpecsTest, AbsentFrequencyAndLargeCountsReadBack) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge", 1);
    auto specs = sample();
    specs.cpu_max_frequency_mhz = std::nullopt;
    specs.cpu_cores = std::uint64_t{1} << 33;  // beyond 32 bits: must not break later reads
    specs.store(tx(), cluster.node_ids[0]);
    const auto read = NodeSpecs::get_node_specs(tx(), cluster.node_ids[0]).value();
    EXPECT_EQ(read.cpu_cores, std::uint64_t{1} << 33);
    const auto json = read.build_node_specs_json();
    EXPECT_TRUE(json["cpu_max_frequency_mhz"].is_null());
    EXPECT_EQ(json.size(), 16u);
}

TEST_F(NodeSpecsTest, StoredDocumentThatIsNotAnObjectReadsWithEmptySummaries) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge", 1);
    sample().store(tx(), cluster.node_ids[0]);
    // The column only insists on valid JSON; a hand-edited row may hold any value.
    tx().exec("UPDATE node_specs SET specs_json='[1, 2]' WHERE node_id=?", cluster.node_ids[0]);
    const auto read = NodeSpecs::get_node_specs(tx(), cluster.node_ids[0]).value();
    EXPECT_EQ(read.disks_summary, nlohmann::json::array());
    EXPECT_EQ(read.networks_summary, nlohmann::json::array());
    EXPECT_EQ(read.other_specs_json, nlohmann::json({1, 2}));
}

TEST(NodeSpecsJson, ComposeAndExtract) {
    const auto disks = nlohmann::json::parse(R"([{"name": "sda"}])");
    const auto nets = nlohmann::json::parse(R"([{"interface": "eth0"}])");
    const auto other = nlohmann::json::parse(R"({"software": {}, "disks_summary": "replaced"})");
    const auto composed = NodeSpecs::compose_specs_json_for_db(disks, nets, other);
    EXPECT_EQ(composed, nlohmann::json::parse(R"({"software": {}, "disks_summary": [{"name": "sda"}],
                                                  "networks_summary": [{"interface": "eth0"}]})"));
    EXPECT_EQ(NodeSpecs::compose_specs_json_for_db(disks, nets, nullptr).size(), 2u);
    EXPECT_EQ(NodeSpecs::extract_specs_from_json(composed),
              std::make_tuple(disks, nets, nlohmann::json::parse(R"({"software": {}})")));

    const auto empty = nlohmann::json::array();
    EXPECT_EQ(NodeSpecs::extract_specs_from_json(nullptr), std::make_tuple(empty, empty, nlohmann::json(nullptr)));
    EXPECT_EQ(NodeSpecs::extract_specs_from_json(nlohmann::json{1, 2}),
              std::make_tuple(empty, empty, nlohmann::json{1, 2}));
}

}  // namespace
}  // namespace jix::testing
