#include "jixshared/records/node_specs.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/db/records/cluster_fixture.hpp"
#include "tests/support/db_fixture.hpp"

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

// Uploads on connections of their own, each committed unless it fails; the text of a failure, empty for none.
class NodeSpecsRaceTest : public NodeSpecsTest {
protected:
    static std::future<std::string> upload(const NodeSpecs& specs, std::uint64_t node_id) {
        return std::async(std::launch::async, [specs, node_id] {
            auto lease = test_pool()->acquire();
            db::Tx tx(*lease);
            try {
                specs.store(tx, node_id);
                tx.commit();
                return std::string();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
    }
    std::uint64_t rows_of(std::uint64_t node_id) {
        auto lease = test_pool()->acquire();
        db::Tx check(*lease);
        return check.query_first("SELECT COUNT(*) FROM node_specs WHERE node_id=?", node_id)->get_u64(0).value();
    }
};

// New nodes' rows all go into the same place of the node_id index: none of their first uploads may wait for
// another's in a way that has the database roll one back.
TEST_F(NodeSpecsRaceTest, FirstUploadsOfNewNodesAtOnce) {
    const auto nodes = add_cluster(add_tenant("acme"), "new", 8).node_ids;
    tx().commit();  // the racing connections below see the nodes

    // The first node's upload holds its locks while the others make their nodes' first rows.
    auto lease = test_pool()->acquire();
    db::Tx held(*lease);
    sample().store(held, nodes[0]);
    std::vector<std::future<std::string>> others;
    for (std::size_t i = 1; i < nodes.size(); ++i) others.push_back(upload(sample(), nodes[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they are all waiting by now
    held.commit();
    for (auto& other : others) EXPECT_EQ(other.get(), "");
    for (const auto node_id : nodes) EXPECT_EQ(rows_of(node_id), 1u) << node_id;
}

// A second upload of a node, begun before the first one's row was committed, keeps the node at one row, holding the
// later upload's values.
TEST_F(NodeSpecsRaceTest, UploadBegunBeforeTheFirstRowWasCommitted) {
    const auto node_id = add_cluster(add_tenant("acme"), "edge", 1).node_ids[0];
    tx().commit();
    auto lease = test_pool()->acquire();
    db::Tx later(*lease);
    later.query_first("SELECT COUNT(*) FROM node_specs");  // begun and read: no row yet
    EXPECT_EQ(upload(sample(), node_id).get(), "");
    auto newer = sample();
    newer.os_version = "13";
    newer.store(later, node_id);
    later.commit();
    EXPECT_EQ(rows_of(node_id), 1u);
    auto check_lease = test_pool()->acquire();
    db::Tx check(*check_lease);
    EXPECT_EQ(NodeSpecs::get_node_specs(check, node_id), newer);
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
