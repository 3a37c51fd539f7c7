#include "jixshared/records/node_log.hpp"

#include <fmt/format.h>

#include "jixshared/records/node_metric_accumulator.hpp"
#include "jixshared/records/node_stats.hpp"
#include "jixshared/records/seed_defaults.hpp"
#include "tests/db/records/cluster_fixture.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

constexpr std::string_view METRICS = "metrics.log.2026-12-14";

// One metrics line, ended by a line feed.
std::string log_line(std::int64_t timestamp, double cpu) {
    return fmt::format(
        R"({{"timestamp": {}, "cpu_load": {}, "uptime": "1 day", "load": [0.5, 1, "x"], "memory": {{"total": 1000, )"
        R"("used": 500, "fs_cache": 200, "free_excl_cache": 300, "swap_used": 7}}}})"
        "\n",
        timestamp, cpu);
}

class NodeLogTest : public ClusterTest {
protected:
    void SetUp() override {
        ClusterTest::SetUp();
        project = add_tenant("acme");
        cluster = add_cluster(project, "edge", 2);
        node_id = cluster.node_ids[0];
        seed_defaults::store_default_metric_policy(tx(), project.project_id);
    }
    ChunkResult append(std::string_view name, std::uint64_t offset, std::string_view data) {
        return NodeLog::append_chunk(tx(), node_id, project.project_id, name, LogType{0}, offset, data, MAX_LOG_CHUNK);
    }
    // Sends `content` from the server's known length on, like an agent, until all of it is held.
    void upload_all(std::string_view name, std::string_view content, std::uint64_t chunk) {
        std::uint64_t known = NodeLog::ensure_log_file_exists_and_get_known_length(tx(), node_id, name, LogType{1});
        while (known < content.size()) known = append(name, known, content.substr(known, chunk)).new_known_length;
    }
    std::uint64_t rows(std::string_view table) {
        return count(fmt::format("SELECT COUNT(*) FROM {} WHERE node_id=?", table), node_id);
    }

    Project project;
    TestCluster cluster;
    std::uint64_t node_id = 0;
};

TEST_F(NodeLogTest, KnownLengthsRegisterUnknownNames) {
    const std::string longest(256, 'n');
    const auto known = NodeLog::get_known_lengths(tx(), node_id, {"a.log", longest, "a.log"}, LogType{2});
    EXPECT_EQ(known, (std::vector<KnownResult>{{"a.log", 0}, {longest, 0}, {"a.log", 0}}));
    EXPECT_EQ(rows("log_files"), 2u);
    // The log type of a row is the one it was created with.
    NodeLog::get_known_lengths(tx(), node_id, {"a.log"}, LogType{0});
    EXPECT_EQ(count("SELECT log_type FROM log_files WHERE node_id=? AND filename='a.log'", node_id), 2u);

    EXPECT_EQ(error_of([&] {
                  NodeLog::get_known_lengths(tx(), node_id, {"b.log", longest + "n"}, LogType{0});
              }),
              "Invalid filename");
    EXPECT_EQ(error_of([&] { LogType::try_from(3); }), "Invalid log type");
}

// A metrics file takes its new bytes whole, so the positioning of chunks shows without chance.
TEST_F(NodeLogTest, ChunksArePlacedAgainstTheKnownLength) {
    const std::string l1 = log_line(1000, 10), l2 = log_line(1010, 20), l3 = log_line(1020, 30);
    const std::uint64_t two = l1.size() + l2.size();
    EXPECT_EQ(append(METRICS, 0, l1 + l2), (ChunkResult{ChunkStatus::Accepted, two}));
    EXPECT_EQ(append(METRICS, two + 1, l3), (ChunkResult{ChunkStatus::Rejected, two}));  // ahead
    EXPECT_EQ(append(METRICS, 0, l1), (ChunkResult{ChunkStatus::Accepted, two}));        // all held
    EXPECT_EQ(rows("node_metrics"), 2u);
    // Overlapping the end: only the bytes beyond the known length are new.
    EXPECT_EQ(append(METRICS, l1.size(), l2 + l3), (ChunkResult{ChunkStatus::Accepted, two + l3.size()}));
    EXPECT_EQ(rows("node_metrics"), 3u);
    EXPECT_EQ(rows("node_stats"), 3u);
    // The samples are what is kept of a metrics file: its known length counts the bytes taken, and none of them
    // is stored as log content.
    EXPECT_EQ(NodeLog::get_id_and_length_by_node_id_and_filename(tx(), node_id, METRICS)->known_length,
              two + l3.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM log_segments s JOIN log_files f ON s.log_file_id = f.log_file_id WHERE "
                    "f.node_id=?",
                    node_id),
              0u);
}

TEST_F(NodeLogTest, OnlyTheFullPrefixMakesAMetricsFile) {
    // "metrics.log" without its dot is an ordinary log: its bytes are stored, none becomes a sample.
    const std::string content = log_line(1, 1) + log_line(2, 2);
    upload_all("metrics.log", content, 40);
    upload_all("Metrics.log.1", content, 40);
    EXPECT_EQ(rows("node_metrics"), 0u);
    EXPECT_EQ(count("SELECT SUM(LENGTH(s.segment_data)) FROM log_segments s JOIN log_files f ON s.log_file_id = "
                    "f.log_file_id WHERE f.node_id=?",
                    node_id),
              2 * content.size());
}

TEST_F(NodeLogTest, ChunkSizeLimit) {
    const std::string exact(MAX_LOG_CHUNK, 'x');
    EXPECT_LE(append("big.log", 0, exact).new_known_length, MAX_LOG_CHUNK);  // taken, wholly or in part or not at all
    EXPECT_EQ(error_of([&] { append("big.log", 0, exact + "x"); }), "Chunk exceeds max upload size");
}

// The stored content is the segments in order, and no segment row grows beyond a chunk, so a file may grow past
// the server's packet limit.
TEST_F(NodeLogTest, LargeFileIsStoredInBoundedSegments) {
    std::string content;
    for (int i = 0; content.size() < 20u * MAX_LOG_CHUNK; ++i) content += fmt::format("line {} of a long log\n", i);
    upload_all("daemon.log", content, MAX_LOG_CHUNK);

    const auto file = NodeLog::get_id_and_length_by_node_id_and_filename(tx(), node_id, "daemon.log").value();
    EXPECT_EQ(file.known_length, content.size());
    EXPECT_LE(count("SELECT MAX(LENGTH(segment_data)) FROM log_segments WHERE log_file_id=?", file.log_file_id),
              MAX_LOG_CHUNK);
    std::string stored;
    for (const auto& row :
         tx().query("SELECT segment_index, segment_data FROM log_segments WHERE log_file_id=? ORDER BY segment_index",
                    file.log_file_id)) {
        EXPECT_EQ(row.get_u64(0), stored.size());  // each piece is filed under the offset it starts at
        stored += row.get_string(1).value();
    }
    EXPECT_TRUE(stored == content);
}

TEST_F(NodeLogTest, MetricsLinesAreTakenWholeAndBadOnesSkipped) {
    const std::string l1 = log_line(1000, 10);
    const std::string last_complete = R"({"timestamp": 1001, "cpu_load": 20})";  // no line feed, complete JSON
    const std::string chunk = l1 + "\n" + "\xff\xfe\n" + "not json\n" + last_complete;
    EXPECT_EQ(append(METRICS, 0, chunk), (ChunkResult{ChunkStatus::Accepted, chunk.size()}));
    EXPECT_EQ(rows("node_metrics"), 2u);
    EXPECT_EQ(rows("node_stats"), 1u);  // the second sample has no memory block

    // An unterminated last line waits, also when it ends inside a multi-byte character.
    std::uint64_t known = chunk.size();
    const std::string l2 = log_line(1002, 30);
    for (const std::string& tail : {std::string(R"({"timestamp": 10)"), std::string("{\"uptime\": \"\xc3")}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(append(METRICS, known, l2 + tail), (ChunkResult{ChunkStatus::PartialAccepted, known + l2.size()}));
        known += l2.size();
        EXPECT_EQ(append(METRICS, known, tail), (ChunkResult{ChunkStatus::Rejected, known}));
    }
    EXPECT_EQ(rows("node_metrics"), 4u);
}

TEST_F(NodeLogTest, SampleValuesAreReadStrictly) {
    const std::string long_uptime(70, 'u');
    const std::string chunk =
        R"({"timestamp": -5, "cpu_load": 12, "uptime": ")" + long_uptime +
        R"(", "load": [1, 2], "memory": {"total": 0, "used": 5.0, "fs_cache": -1, "free_excl_cache": 4, "swap_used": 2}})"
        "\n"
        R"({"timestamp": 3, "memory": null})"
        "\n"
        R"([1, 2])"
        "\n";
    EXPECT_EQ(append(METRICS, 0, chunk), (ChunkResult{ChunkStatus::Accepted, chunk.size()}));
    const auto stats = NodeStats::get_by_node_id(tx(), node_id);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0], (NodeStats{.collected_tstamp = 0,
                                   .uptime = std::string(64, 'u'),
                                   .load_1 = 1,
                                   .load_5 = 2,
                                   .mem_free_excl_cache = 4,
                                   .swap_used = 2}));
    EXPECT_EQ(stats[1], (NodeStats{.collected_tstamp = 3}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM node_metrics WHERE node_id=? AND mem_free_pct=0", node_id), 3u);
}

TEST_F(NodeLogTest, ValuesTheColumnsCannotHoldAreAbsent) {
    // Between good samples: a time beyond the signed BIGINT column and numbers beyond FLOAT's range read as absent
    // (0), while the rest of their sample is kept; the largest values the columns hold are stored as sent.
    const std::string memory = R"("memory": {"total": 1000, "used": 18446744073709551615, "fs_cache": 200, )"
                               R"("free_excl_cache": 300, "swap_used": 7})";
    const std::string odd = R"({"timestamp": 9223372036854775808, "cpu_load": 1e308, "uptime": "odd", )"
                            R"("load": [1e39, -3.5e38, 1.7e308], )" +
                            memory + "}\n";
    const std::string no_memory = R"({"timestamp": 18446744073709551615, "cpu_load": -1e308})"
                                  "\n";
    const std::string edge = R"({"timestamp": 9223372036854775807, "cpu_load": -3.4e38, "uptime": "edge", )"
                             R"("load": [3.4e38, -3.4e38, 2], )" +
                             memory + "}\n";
    const std::string chunk = log_line(1000, 10) + odd + no_memory + edge + log_line(1001, 20);
    EXPECT_EQ(append(METRICS, 0, chunk), (ChunkResult{ChunkStatus::Accepted, chunk.size()}));

    const auto good = [](std::uint64_t tstamp) {
        return NodeStats{.collected_tstamp = tstamp,
                         .uptime = "1 day",
                         .load_1 = 0.5,
                         .load_5 = 1,
                         .mem_used = 500,
                         .mem_fs_cache = 200,
                         .mem_free_excl_cache = 300,
                         .swap_used = 7};
    };
    const auto kept = [](std::uint64_t tstamp, const char* uptime, double load_1, double load_5, double load_15) {
        return NodeStats{.collected_tstamp = tstamp,
                         .uptime = uptime,
                         .load_1 = load_1,
                         .load_5 = load_5,
                         .load_15 = load_15,
                         .mem_used = 1.8446744e19,  // the FLOAT as it reads back, in decimal digits
                         .mem_fs_cache = 200,
                         .mem_free_excl_cache = 300,
                         .swap_used = 7};
    };
    EXPECT_EQ(NodeStats::get_by_node_id(tx(), node_id),
              (std::vector<NodeStats>{kept(0, "odd", 0, 0, 0), good(1000), good(1001),
                                      kept(9223372036854775807ULL, "edge", 3.4e38, -3.4e38, 2)}));
    std::vector<double> cpu;
    for (const auto& row : tx().query("SELECT cpu_load FROM node_metrics WHERE node_id=? ORDER BY metric_id", node_id))
        cpu.push_back(row.get_f64(0).value());
    EXPECT_EQ(cpu, (std::vector<double>{10, 0, 0, -3.4e38, 20}));

    // The file goes on with its next chunk.
    const std::string next = log_line(1002, 30);
    EXPECT_EQ(append(METRICS, chunk.size(), next), (ChunkResult{ChunkStatus::Accepted, chunk.size() + next.size()}));
    EXPECT_EQ(rows("node_metrics"), 6u);
}

TEST_F(NodeLogTest, ProjectWithoutPolicyIsEvaluatedWithTheDefaults) {
    const auto other = add_tenant("newer");  // made after the seed: no policy row
    const auto far = add_cluster(other, "far", 1);
    const std::string chunk = log_line(1000, 70) + log_line(1060, 70);  // above the default warning of 60, for 60 s
    EXPECT_EQ(
        NodeLog::append_chunk(tx(), far.node_ids[0], other.project_id, METRICS, LogType{0}, 0, chunk, MAX_LOG_CHUNK),
        (ChunkResult{ChunkStatus::Accepted, chunk.size()}));
    EXPECT_EQ(MetricAccumulator::get_by_node_id_and_metric_type(tx(), far.node_ids[0], 0)->state, MetricLevel::Warning);
    EXPECT_EQ(count("SELECT warning_nodes FROM clusters WHERE cluster_id=?", far.cluster_id), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_metric_policy WHERE project_id=?", other.project_id), 0u);
}

TEST_F(NodeLogTest, ProjectPolicyDrivesTheLevelAndTheClusterCounts) {
    tx().exec(
        "UPDATE project_metric_policy SET cpu_warning_pct=80, cpu_critical_pct=90, cpu_critical_duration_sec=120 "
        "WHERE project_id=?",
        project.project_id);
    // Node 0 critical, node 1 normal: counts critical 1, normal 1, warning 0.
    append(METRICS, 0, log_line(1000, 95) + log_line(1120, 95));
    const std::string calm = log_line(1000, 5);
    NodeLog::append_chunk(tx(), cluster.node_ids[1], project.project_id, METRICS, LogType{0}, 0, calm, MAX_LOG_CHUNK);
    const auto counts = tx().query_first(
        "SELECT normal_nodes, warning_nodes, critical_nodes, last_updated FROM clusters WHERE cluster_id=?",
        cluster.cluster_id);
    EXPECT_EQ(counts->get_i64(0), 1);
    EXPECT_EQ(counts->get_i64(1), 0);
    EXPECT_EQ(counts->get_i64(2), 1);
    EXPECT_EQ(counts->get_i64(3), 1000);  // the last evaluated sample's time

    // Storing what is already held is no reason for a second row.
    auto acc = MetricAccumulator::get_by_node_id_and_metric_type(tx(), node_id, 0).value();
    acc.store(tx());
    EXPECT_EQ(rows("metric_accumulators"), 1u);
}

}  // namespace
}  // namespace jix::testing
