// Memory and load samples of the nodes (table `node_stats`): one row per metrics line that carries a memory block,
// stamped with the agent's own collection time. Written by the metrics ingestion, read back as bucketed series for
// the browser's memory charts and as a plain listing.
//
// Scoping: the series reads and the existence check take the caller's project and read only nodes of that
// project's clusters; get_by_node_id takes an id the caller already resolved within its project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/node_metrics_time_range.hpp"

namespace jix {

struct MemoryMetricSample {
    std::int64_t metric_tstamp = 0;  // the latest sample time in the bucket
    double mem_used_pct = 0;         // used over (used + cache + free), in percent; NaN when all three are 0
    double mem_fs_cache = 0;
    double swap_used = 0;
    double load_1 = 0;
    double load_5 = 0;
    double load_15 = 0;

    bool operator==(const MemoryMetricSample&) const = default;
};

// The samples of one requested node, oldest first.
struct MemoryNodeMetricsSeries {
    std::string node_uuid{};
    std::vector<MemoryMetricSample> samples;

    bool operator==(const MemoryNodeMetricsSeries&) const = default;
};

// One bucket as the bucket query returns it: the latest time and the averages.
struct MemoryBucketRow {
    std::string node_uuid{};
    std::int64_t bucket_tstamp = 0;
    double mem_used = 0;
    double mem_fs_cache = 0;
    double mem_free_excl_cache = 0;
    double swap_used = 0;
    double load_1 = 0;
    double load_5 = 0;
    double load_15 = 0;
};

// One sample waiting to be inserted. Memory figures are bytes; the columns store them as floats.
struct NodeStatsBatchRow {
    std::string uptime{};
    std::uint64_t node_id = 0;
    std::uint64_t collected_tstamp = 0;
    double load_1 = 0;
    double load_5 = 0;
    double load_15 = 0;
    std::uint64_t mem_used = 0;
    std::uint64_t mem_fs_cache = 0;
    std::uint64_t mem_free_excl_cache = 0;
    std::uint64_t swap_used = 0;
};

// One stored row.
struct NodeStats {
    std::uint64_t collected_tstamp = 0;
    std::string uptime{};
    double load_1 = 0;
    double load_5 = 0;
    double load_15 = 0;
    double mem_used = 0;
    double mem_fs_cache = 0;
    double mem_free_excl_cache = 0;
    double swap_used = 0;

    bool operator==(const NodeStats&) const = default;

    // Whether the node (by UUID, within the project) has at least one row. Throws "Failed to check node stats
    // existence" (one task-log line).
    static bool has_any_stats(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id);
    // One series per requested UUID, in request order, as NodeMetrics::get_cluster_nodes_cpu_metrics does for the
    // CPU. Throws "Failed to get cluster node memory metrics" (one task-log line) at the first node whose queries
    // fail.
    static std::vector<MemoryNodeMetricsSeries> get_cluster_nodes_memory_metrics(
        db::Tx& tx, const std::vector<std::string>& node_uuids, const std::optional<TimeRange>& range,
        std::uint64_t width, std::uint64_t project_id);
    // Groups bucket rows into one series per requested UUID, as NodeMetrics::build_cpu_series does.
    static std::vector<MemoryNodeMetricsSeries> build_memory_series(const std::vector<std::string>& node_uuids,
                                                                    const std::vector<MemoryBucketRow>& rows);
    // Every row of the node, oldest first. Throws "Failed to load node stats" (one task-log line).
    static std::vector<NodeStats> get_by_node_id(db::Tx& tx, std::uint64_t node_id);

    // Inserts the rows in statements of at most 100 rows each (none for an empty list). Throws "Failed to insert
    // node stats batch" (one task-log line) at the first failing statement; the statements before it stay in the
    // transaction.
    static void insert_batch(db::Tx& tx, const std::vector<NodeStatsBatchRow>& rows);
};

}  // namespace jix
