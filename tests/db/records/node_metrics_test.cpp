/*
 * Checks the tenant-scoped metric reads: CPU series from NodeMetrics, memory series and stats
 * listings from NodeStats, each averaged into time buckets sized by the requested pixel width.
 * Every test writes samples through `sample` or `insert_batch` and then reads them back under the
 * home tenant's project, so another tenant's node must show as empty. The last test checks batched
 * inserts and the oldest-first order of the stats listing.
 */
#include "jixshared/records/node_metrics.hpp"

#include "jixshared/records/node_stats.hpp"
#include "jixshared/util/clock.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

// Two tenants, each with its own cluster, so reads scoped to home.project_id can be shown to skip
// the away tenant's node.
class NodeMetricsTest : public ClusterTest {
protected:
    void SetUp() override {
        ClusterTest::SetUp();
        home = add_tenant("acme");
        away = add_tenant("rival");
        mine = add_cluster(home, "edge", 2);
        theirs = add_cluster(away, "far", 1);
    }
    // A CPU and a memory sample of the node at time `t`.
    void sample(std::uint64_t node_id, std::int64_t t, double cpu, std::uint64_t used, std::uint64_t cache) {
        // One row per table for each call; the 50.0 written here is the middle value that the CPU
        // points below read back as 50.
        NodeMetrics::insert_batch(tx(), {{node_id, t, 50.0, cpu}});
        // load_1 is cpu/100, so the CPU values 20 and 40 give 0.2 and 0.4, which average to the
        // 0.3 checked below.
        NodeStats::insert_batch(tx(), {{.uptime = "up",
                                        .node_id = node_id,
                                        .collected_tstamp = static_cast<std::uint64_t>(t),
                                        .load_1 = cpu / 100,
                                        .mem_used = used,
                                        .mem_fs_cache = cache,
                                        .mem_free_excl_cache = 0}});
    }

    Project home, away;
    TestCluster mine, theirs;
};

TEST_F(NodeMetricsTest, SeriesAverageBucketsOfTheCallersNodesOnly) {
    const std::int64_t now = now_unix();
    const auto a = node_uuid(mine.node_ids[0]);
    const auto idle = node_uuid(mine.node_ids[1]);
    const auto foreign = node_uuid(theirs.node_ids[0]);
    // Two samples spanning 3 s; over one pixel that is one bucket of 3 s, and both lie in the same one (the base
    // is a whole hour, a multiple of 3).
    const std::int64_t base = now - now % 3600 - 3600;
    sample(mine.node_ids[0], base + 9, 20, 300, 200);
    sample(mine.node_ids[0], base + 11, 40, 100, 200);
    // The foreign node has a sample in the same second with a high value, so any leak across
    // tenants would change the bucket's average.
    sample(theirs.node_ids[0], base + 9, 90, 1, 1);

    // One series comes back per requested id, in the order they were asked for, including ids that
    // match nothing.
    const auto cpu = NodeMetrics::get_cluster_nodes_cpu_metrics(tx(), {a, idle, foreign, "no-such-node"},
                                                                TimeRange::from_str("1d"), 1, home.project_id);
    ASSERT_EQ(cpu.size(), 4u);
    // CPU (20 + 40) / 2 = 30, and the bucket is stamped with the later sample's time, base + 11.
    EXPECT_EQ(cpu[0], (CpuNodeMetricsSeries{a, {{base + 11, 50, 30}}}));
    EXPECT_EQ(cpu[1], (CpuNodeMetricsSeries{idle, {}}));
    EXPECT_EQ(cpu[2], (CpuNodeMetricsSeries{foreign, {}}));  // another tenant's node reads as unknown
    EXPECT_EQ(cpu[3], (CpuNodeMetricsSeries{"no-such-node", {}}));

    const auto memory =
        NodeStats::get_cluster_nodes_memory_metrics(tx(), {a, foreign}, std::nullopt, 1, home.project_id);
    ASSERT_EQ(memory.size(), 2u);
    ASSERT_EQ(memory[0].samples.size(), 1u);
    EXPECT_EQ(memory[0].samples[0].metric_tstamp, base + 11);
    EXPECT_DOUBLE_EQ(memory[0].samples[0].mem_used_pct, 50);  // average used 200 of 200 + 200 + 0
    EXPECT_NEAR(memory[0].samples[0].load_1, 0.3, 1e-6);      // the column is a FLOAT
    EXPECT_TRUE(memory[1].samples.empty());

    EXPECT_TRUE(NodeMetrics::has_any_metrics(tx(), a, home.project_id));
    EXPECT_FALSE(NodeMetrics::has_any_metrics(tx(), idle, home.project_id));
    EXPECT_FALSE(NodeMetrics::has_any_metrics(tx(), foreign, home.project_id));
    // The same node has stats under its own project but none under home, so the check is made per
    // project.
    EXPECT_TRUE(NodeStats::has_any_stats(tx(), foreign, away.project_id));
    EXPECT_FALSE(NodeStats::has_any_stats(tx(), foreign, home.project_id));
    // An empty id list yields an empty result rather than an error.
    EXPECT_TRUE(NodeMetrics::get_cluster_nodes_cpu_metrics(tx(), {}, std::nullopt, 10, home.project_id).empty());
}

TEST_F(NodeMetricsTest, RangeLeavesOutOlderSamplesAndShortHistoriesGetFineBuckets) {
    const std::int64_t now = now_unix();
    const auto a = node_uuid(mine.node_ids[0]);
    sample(mine.node_ids[0], now - 7200, 99, 1, 1);  // outside "5m"
    sample(mine.node_ids[0], now - 100, 10, 1, 1);
    sample(mine.node_ids[0], now - 50, 30, 1, 1);
    // Span 51 s over 100 pixels: buckets of 1 s, one point per sample.
    const auto cpu =
        NodeMetrics::get_cluster_nodes_cpu_metrics(tx(), {a}, TimeRange::from_str("5m"), 100, home.project_id);
    // The 7200 s old sample with CPU 99 is absent, and each remaining sample is its own point.
    EXPECT_EQ(cpu[0].points, (std::vector<CpuMetricPoint>{{now - 100, 50, 10}, {now - 50, 50, 30}}));
}

TEST_F(NodeMetricsTest, StatsListingIsOldestFirstAndBatchesSplitAtAHundredRows) {
    std::vector<NodeStatsBatchRow> rows;
    // Counting down inserts the newest rows first, so the ascending result shows the listing is
    // sorted by time, not by insertion order.
    for (std::uint64_t t = 250; t > 0; --t)
        rows.push_back({.uptime = "u", .node_id = mine.node_ids[1], .collected_tstamp = t, .mem_used = t});
    NodeStats::insert_batch(tx(), rows);
    const auto stored = NodeStats::get_by_node_id(tx(), mine.node_ids[1]);
    // 250 rows are more than a hundred, so they cross the batch split, and none may be lost or
    // duplicated.
    ASSERT_EQ(stored.size(), 250u);
    EXPECT_EQ(stored.front().collected_tstamp, 1u);
    EXPECT_EQ(stored.back().collected_tstamp, 250u);
    EXPECT_EQ(stored.back().mem_used, 250);
    // The other node of the same cluster has no rows of its own.
    EXPECT_TRUE(NodeStats::get_by_node_id(tx(), mine.node_ids[0]).empty());
}

}  // namespace
}  // namespace jix::testing
