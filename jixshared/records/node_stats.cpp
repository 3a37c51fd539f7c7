/*
 * Reads and writes node memory and load samples. The chart path is
 * get_cluster_nodes_memory_metrics: for each requested UUID in turn it asks for the time span of
 * that node's samples inside the window, derives a bucket width from that span, and reads
 * per-bucket averages. build_memory_series then regroups those rows into one series per requested
 * UUID and turns the three memory figures into a used percentage. insert_batch is the write path
 * and splits a sample list into multi-row INSERT statements. Every method turns a database failure
 * into an Error after one log line, and all statements run in the caller's transaction.
 */
#include "jixshared/records/node_stats.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/row_batch.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

// The joins through nodes and clusters tie the UUID to the project: a node of another project's
// cluster has no matching row and reads as false, not as an error. LIMIT 1 stops at the first
// sample found.
bool NodeStats::has_any_stats(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id) {
    try {
        return tx
            .query_first(
                "SELECT 1 FROM node_stats ns JOIN nodes n ON ns.node_id = n.node_id JOIN clusters c ON n.cluster_id "
                "= c.cluster_id WHERE n.node_uuid = ? AND c.project_id = ? LIMIT 1",
                node_uuid, project_id)
            .has_value();
    } catch (const db::DbError& e) {
        JIX_LOG("NodeStats::has_any_stats failed: {}", e.what());
        throw Error("Failed to check node stats existence");
    }
}

std::vector<MemoryNodeMetricsSeries> NodeStats::get_cluster_nodes_memory_metrics(
    db::Tx& tx, const std::vector<std::string>& node_uuids, const std::optional<TimeRange>& range, std::uint64_t width,
    std::uint64_t project_id) {
    // An empty request returns before the window is computed and without running any query.
    if (node_uuids.empty()) return {};
    // window.since is the lower time bound, and a NULL one means no bound through the `? IS NULL
    // OR` test in both queries. default_bucket is the width used when the span query returns no
    // row.
    const SeriesWindow window = series_window(range, width, now_unix());
    std::vector<MemoryBucketRow> rows;
    // Each node is queried on its own, so each gets a bucket width fitted to its own span of
    // samples. Its rows are appended to `rows` in request order.
    for (const auto& uuid : node_uuids) {
        std::optional<db::Row> span;
        try {
            span = tx.query_first(
                "SELECT MIN(ns.collected_tstamp) AS min_tstamp, MAX(ns.collected_tstamp) AS max_tstamp FROM "
                "node_stats ns JOIN nodes n ON ns.node_id = n.node_id JOIN clusters c ON n.cluster_id = c.cluster_id "
                "WHERE n.node_uuid = ? AND c.project_id = ? AND (? IS NULL OR ns.collected_tstamp >= ?)",
                uuid, project_id, window.since, window.since);
        } catch (const db::DbError& e) {
            JIX_LOG("get_cluster_nodes_memory_metrics span query failed for {}: {}", uuid, e.what());
            throw Error("Failed to get cluster node memory metrics");
        }
        // The width comes from bucket_for_span, using this node's first and last sample time and
        // the chart width. Both queries use the same window bound, so the width fits the rows that
        // are grouped next.
        const std::uint64_t bucket =
            span ? bucket_for_span(window.default_bucket, span->get_i64(0), span->get_i64(1), width)
                 : window.default_bucket;
        try {
            // Rows share a bucket when FLOOR(collected_tstamp / bucket) matches, and each bucket
            // reports its latest time and the averages. With a bucket of 60, samples at 120, 150
            // and 185 give two buckets: (120, 150) stamped 150, and (185) stamped 185. Sorting by
            // bucket_tstamp keeps each series oldest first.
            const auto buckets = tx.query(
                "SELECT n.node_uuid, MAX(ns.collected_tstamp) AS bucket_tstamp, AVG(ns.mem_used) AS mem_used, "
                "AVG(ns.mem_fs_cache) AS mem_fs_cache, AVG(ns.mem_free_excl_cache) AS mem_free_excl_cache, "
                "AVG(ns.swap_used) AS swap_used, AVG(ns.load_1) AS load_1, AVG(ns.load_5) AS load_5, AVG(ns.load_15) "
                "AS load_15 FROM node_stats ns JOIN nodes n ON ns.node_id = n.node_id JOIN clusters c ON "
                "n.cluster_id = c.cluster_id WHERE n.node_uuid = ? AND c.project_id = ? AND (? IS NULL OR "
                "ns.collected_tstamp >= ?) GROUP BY n.node_uuid, FLOOR(ns.collected_tstamp / ?) ORDER BY "
                "n.node_uuid, bucket_tstamp ASC",
                uuid, project_id, window.since, window.since, bucket);
            for (const auto& row : buckets) {
                // NULL columns read as 0 or an empty UUID rather than failing the call.
                rows.push_back(MemoryBucketRow{
                    .node_uuid = row.get_string(0).value_or(""),
                    .bucket_tstamp = row.get_i64(1).value_or(0),
                    .mem_used = row.get_f64(2).value_or(0),
                    .mem_fs_cache = row.get_f64(3).value_or(0),
                    .mem_free_excl_cache = row.get_f64(4).value_or(0),
                    .swap_used = row.get_f64(5).value_or(0),
                    .load_1 = row.get_f64(6).value_or(0),
                    .load_5 = row.get_f64(7).value_or(0),
                    .load_15 = row.get_f64(8).value_or(0),
                });
            }
        } catch (const db::DbError& e) {
            JIX_LOG("get_cluster_nodes_memory_metrics failed for {}: {}", uuid, e.what());
            throw Error("Failed to get cluster node memory metrics");
        }
    }
    return build_memory_series(node_uuids, rows);
}

std::vector<MemoryNodeMetricsSeries> NodeStats::build_memory_series(const std::vector<std::string>& node_uuids,
                                                                    const std::vector<MemoryBucketRow>& rows) {
    // The std::map only serves lookup by UUID. The order of the returned series comes from
    // node_uuids, and each node's samples keep the order they have in `rows`.
    std::map<std::string, std::vector<MemoryMetricSample>> by_node;
    for (const auto& row : rows) {
        // Example: used 2, cache 1 and free 1 sum to 4, so mem_used_pct is 2 / 4 × 100 = 50.
        const double sum = row.mem_used + row.mem_fs_cache + row.mem_free_excl_cache;
        by_node[row.node_uuid].push_back(MemoryMetricSample{
            .metric_tstamp = row.bucket_tstamp,
            // A bucket whose three memory figures are all 0 has no share to show: 0/0 is not-a-number, which the
            // chart's reply writes as null rather than claiming 0 % used.
            .mem_used_pct = row.mem_used / sum * 100.0,
            .mem_fs_cache = row.mem_fs_cache,
            .swap_used = row.swap_used,
            .load_1 = row.load_1,
            .load_5 = row.load_5,
            .load_15 = row.load_15,
        });
    }
    std::vector<MemoryNodeMetricsSeries> series;
    series.reserve(node_uuids.size());
    // A requested UUID with no rows still gets a series, with no samples. Rows for a UUID that was
    // not requested are dropped.
    for (const auto& uuid : node_uuids) {
        MemoryNodeMetricsSeries one{uuid, {}};
        // Taken out, so a UUID asked for twice gets its samples only the first time.
        if (const auto it = by_node.find(uuid); it != by_node.end()) one.samples = std::exchange(it->second, {});
        series.push_back(std::move(one));
    }
    return series;
}

// Not scoped by project: the id must already be one the caller resolved. NULL columns read as 0 or
// an empty uptime.
std::vector<NodeStats> NodeStats::get_by_node_id(db::Tx& tx, std::uint64_t node_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT collected_tstamp, uptime, load_1, load_5, load_15, mem_used, mem_fs_cache, mem_free_excl_cache, "
            "swap_used FROM node_stats WHERE node_id=? ORDER BY collected_tstamp ASC",
            node_id);
    } catch (const db::DbError& e) {
        JIX_LOG("NodeStats::get_by_node_id failed: {}", e.what());
        throw Error("Failed to load node stats");
    }
    std::vector<NodeStats> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.push_back(NodeStats{
            .collected_tstamp = row.get_u64(0).value_or(0),
            .uptime = row.get_string(1).value_or(""),
            .load_1 = row.get_f64(2).value_or(0),
            .load_5 = row.get_f64(3).value_or(0),
            .load_15 = row.get_f64(4).value_or(0),
            .mem_used = row.get_f64(5).value_or(0),
            .mem_fs_cache = row.get_f64(6).value_or(0),
            .mem_free_excl_cache = row.get_f64(7).value_or(0),
            .swap_used = row.get_f64(8).value_or(0),
        });
    }
    return out;
}

void NodeStats::insert_batch(db::Tx& tx, const std::vector<NodeStatsBatchRow>& rows) {
    std::vector<db::Param> params;
    // Works in chunks of INSERT_BATCH_ROWS. With 100, a list of 250 rows runs three statements of
    // 100, 100 and 50 rows.
    for (std::size_t first = 0; first < rows.size(); first += INSERT_BATCH_ROWS) {
        const std::size_t count = std::min(INSERT_BATCH_ROWS, rows.size() - first);
        // The parameter vector is reused across chunks; clearing it leaves only this chunk's
        // values, ten per row.
        params.clear();
        for (std::size_t i = first; i < first + count; ++i) {
            const auto& row = rows[i];
            // These ten pushes must follow the column order of the INSERT below, or values land in
            // the wrong columns.
            params.emplace_back(row.node_id);
            params.emplace_back(row.collected_tstamp);
            params.emplace_back(db::Text{row.uptime});
            params.emplace_back(row.load_1);
            params.emplace_back(row.load_5);
            params.emplace_back(row.load_15);
            params.emplace_back(row.mem_used);
            params.emplace_back(row.mem_fs_cache);
            params.emplace_back(row.mem_free_excl_cache);
            params.emplace_back(row.swap_used);
        }
        try {
            // The statement is asked for `count` groups of ten placeholders, matching the 10 ×
            // count parameters just collected.
            tx.exec_params(multi_row_insert_sql("INSERT INTO node_stats ( node_id, collected_tstamp, uptime, load_1, "
                                                "load_5, load_15, mem_used, mem_fs_cache, mem_free_excl_cache, "
                                                "swap_used ) VALUES ",
                                                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", count),
                           params);
        } catch (const db::DbError& e) {
            JIX_LOG("NodeStats::insert_batch failed chunk_rows={}: {}", count, e.what());
            throw Error("Failed to insert node stats batch");
        }
    }
}

}  // namespace jix
