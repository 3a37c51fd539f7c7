/*
 * Reads and writes the node_metrics samples of project nodes. A node is named by its UUID, and
 * each read joins through nodes and clusters so that only a node in a cluster of the given project
 * counts. The CPU series read runs two queries per UUID: a span query picks the bucket width, then
 * a grouped query averages each bucket. The grouped rows are collected and handed to
 * build_cpu_series, which regroups them per UUID in request order. Inserts go in multi-row
 * statements of at most INSERT_BATCH_ROWS rows each.
 */
#include "jixshared/records/node_metrics.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/row_batch.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

bool NodeMetrics::has_any_metrics(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id) {
    try {
        // LIMIT 1 stops at the first matching sample, so the answer is only whether any sample
        // exists, not how many.
        return tx
            .query_first(
                "SELECT 1 FROM node_metrics nm JOIN nodes n ON nm.node_id = n.node_id JOIN clusters c ON "
                "n.cluster_id = c.cluster_id WHERE n.node_uuid = ? AND c.project_id = ? LIMIT 1",
                node_uuid, project_id)
            .has_value();
    } catch (const db::DbError& e) {
        JIX_LOG("NodeMetrics::has_any_metrics failed: {}", e.what());
        throw Error("Failed to check node metrics existence");
    }
}

std::vector<CpuNodeMetricsSeries> NodeMetrics::get_cluster_nodes_cpu_metrics(db::Tx& tx,
                                                                             const std::vector<std::string>& node_uuids,
                                                                             const std::optional<TimeRange>& range,
                                                                             std::uint64_t width,
                                                                             std::uint64_t project_id) {
    // An empty request returns an empty result without querying or reading the clock.
    if (node_uuids.empty()) return {};
    // The window comes from the optional range, the width and now_unix(), and supplies the lower
    // time bound and the default bucket for every UUID.
    const SeriesWindow window = series_window(range, width, now_unix());
    std::vector<CpuBucketRow> rows;
    for (const auto& uuid : node_uuids) {
        std::optional<db::Row> span;
        try {
            // An aggregate without GROUP BY yields one row even when no sample matches, with MIN
            // and MAX then NULL; binding since twice turns the lower bound off when it is NULL.
            span = tx.query_first(
                "SELECT MIN(nm.metric_tstamp) AS min_tstamp, MAX(nm.metric_tstamp) AS max_tstamp FROM node_metrics "
                "nm JOIN nodes n ON nm.node_id = n.node_id JOIN clusters c ON n.cluster_id = c.cluster_id WHERE "
                "n.node_uuid = ? AND c.project_id = ? AND (? IS NULL OR nm.metric_tstamp >= ?)",
                uuid, project_id, window.since, window.since);
        } catch (const db::DbError& e) {
            JIX_LOG("get_cluster_nodes_cpu_metrics span query failed for {}: {}", uuid, e.what());
            throw Error("Failed to get cluster node cpu metrics");
        }
        const std::uint64_t bucket =
            span ? bucket_for_span(window.default_bucket, span->get_i64(0), span->get_i64(1), width)
                 : window.default_bucket;
        try {
            // Samples are grouped by FLOOR(tstamp / bucket): with a bucket of 60, stamps 120 to
            // 179 form one point carrying the latest stamp and the averages of mem_free_pct and
            // cpu_load.
            const auto buckets = tx.query(
                "SELECT n.node_uuid, MAX(nm.metric_tstamp) AS bucket_tstamp, AVG(nm.mem_free_pct) AS mem_free_pct, "
                "AVG(nm.cpu_load) AS cpu_load FROM node_metrics nm JOIN nodes n ON nm.node_id = n.node_id JOIN "
                "clusters c ON n.cluster_id = c.cluster_id WHERE n.node_uuid = ? AND c.project_id = ? AND (? IS NULL "
                "OR nm.metric_tstamp >= ?) GROUP BY n.node_uuid, FLOOR(nm.metric_tstamp / ?) ORDER BY n.node_uuid, "
                "bucket_tstamp ASC",
                uuid, project_id, window.since, window.since, bucket);
            for (const auto& row : buckets) {
                // NULL columns read as an empty UUID or 0 rather than failing the row.
                rows.push_back({row.get_string(0).value_or(""),
                                {row.get_i64(1).value_or(0), row.get_f64(2).value_or(0), row.get_f64(3).value_or(0)}});
            }
        } catch (const db::DbError& e) {
            JIX_LOG("get_cluster_nodes_cpu_metrics failed for {}: {}", uuid, e.what());
            throw Error("Failed to get cluster node cpu metrics");
        }
    }
    // Rows of all UUIDs go to build_cpu_series in query order, which is ascending bucket time per
    // UUID.
    return build_cpu_series(node_uuids, std::move(rows));
}

std::vector<CpuNodeMetricsSeries> NodeMetrics::build_cpu_series(const std::vector<std::string>& node_uuids,
                                                                std::vector<CpuBucketRow> rows) {
    // Each UUID's points keep the order the rows arrived in.
    std::map<std::string, std::vector<CpuMetricPoint>> by_node;
    for (auto& row : rows) by_node[row.node_uuid].push_back(row.point);
    std::vector<CpuNodeMetricsSeries> series;
    series.reserve(node_uuids.size());
    // One series per requested UUID in request order; a UUID with no rows gets an empty series
    // instead of being dropped.
    for (const auto& uuid : node_uuids) {
        CpuNodeMetricsSeries one{uuid, {}};
        // Taken out, so a UUID asked for twice gets its points only the first time.
        if (const auto it = by_node.find(uuid); it != by_node.end()) one.points = std::exchange(it->second, {});
        series.push_back(std::move(one));
    }
    return series;
}

void NodeMetrics::insert_batch(db::Tx& tx, const std::vector<NodeMetricsRow>& rows) {
    std::vector<db::Param> params;
    // With N = INSERT_BATCH_ROWS, 2N+3 rows are sent as statements of N, N and 3 rows; an empty
    // input runs no statement.
    for (std::size_t first = 0; first < rows.size(); first += INSERT_BATCH_ROWS) {
        const std::size_t count = std::min(INSERT_BATCH_ROWS, rows.size() - first);
        // The parameter vector is reused across batches and refilled with four values per row, in
        // the placeholder order.
        params.clear();
        for (std::size_t i = first; i < first + count; ++i) {
            params.emplace_back(rows[i].node_id);
            params.emplace_back(rows[i].metric_tstamp);
            params.emplace_back(rows[i].mem_free_pct);
            params.emplace_back(rows[i].cpu_load);
        }
        try {
            tx.exec_params(multi_row_insert_sql(
                               "INSERT INTO node_metrics (node_id, metric_tstamp, mem_free_pct, cpu_load) VALUES ",
                               "(?, ?, ?, ?)", count),
                           params);
        } catch (const db::DbError& e) {
            // Batches before the failing one have already run in tx, so what of them survives
            // depends on the caller's transaction.
            JIX_LOG("NodeMetrics::insert_batch failed chunk_rows={}: {}", count, e.what());
            throw Error("Failed to insert node metrics batch");
        }
    }
}

}  // namespace jix
