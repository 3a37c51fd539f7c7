// CPU samples of the nodes (table `node_metrics`): one row per metrics line an agent uploads, holding the share of
// free memory and the CPU load, stamped with the server's time of the upload. Written by the metrics ingestion,
// read back as bucketed series for the browser's charts.
//
// Scoping: the series reads and the existence check take the caller's project and read only nodes of that
// project's clusters; another tenant's node UUID reads like an unknown one (an empty series, no metrics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/node_metrics_time_range.hpp"

namespace jix {

struct CpuMetricPoint {
    std::int64_t metric_tstamp = 0;  // the latest sample time in the bucket
    double mem_free_pct = 0;
    double cpu_load = 0;

    bool operator==(const CpuMetricPoint&) const = default;
};

// The points of one requested node, oldest first.
struct CpuNodeMetricsSeries {
    std::string node_uuid;
    std::vector<CpuMetricPoint> points;

    bool operator==(const CpuNodeMetricsSeries&) const = default;
};

// One bucket as the bucket query returns it.
struct CpuBucketRow {
    std::string node_uuid;
    CpuMetricPoint point;
};

// One row waiting to be inserted.
struct NodeMetricsRow {
    std::uint64_t node_id = 0;
    std::int64_t metric_tstamp = 0;
    double mem_free_pct = 0;
    double cpu_load = 0;
};

struct NodeMetrics {
    // Whether the node (by UUID, within the project) has at least one sample. Throws "Failed to check node metrics
    // existence" (one task-log line).
    static bool has_any_metrics(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id);
    // One series per requested UUID, in request order, averaged per bucket over `range` (nullopt: all time) for a
    // chart `width` pixels wide. An unknown UUID, another project's node or a node without samples in the range
    // gets an empty series. Throws "Failed to get cluster node cpu metrics" (one task-log line) at the first node
    // whose queries fail.
    static std::vector<CpuNodeMetricsSeries> get_cluster_nodes_cpu_metrics(db::Tx& tx,
                                                                           const std::vector<std::string>& node_uuids,
                                                                           const std::optional<TimeRange>& range,
                                                                           std::uint64_t width,
                                                                           std::uint64_t project_id);
    // Groups bucket rows into one series per requested UUID, in request order: a UUID takes the rows of its own
    // UUID in row order; one without rows, or requested a second time, gets an empty series.
    static std::vector<CpuNodeMetricsSeries> build_cpu_series(const std::vector<std::string>& node_uuids,
                                                              std::vector<CpuBucketRow> rows);

    // Inserts the rows in statements of at most 100 rows each (none for an empty list). Throws "Failed to insert
    // node metrics batch" (one task-log line) at the first failing statement; the statements before it stay in
    // the transaction.
    static void insert_batch(db::Tx& tx, const std::vector<NodeMetricsRow>& rows);
};

}  // namespace jix
