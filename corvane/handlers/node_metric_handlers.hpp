// The browser's CPU chart of nodes, and the request readers both node charts share (the memory chart is in
// node_stats_handlers).
//
// A chart asks for a list of nodes, an optional time range and its width in pixels, and gets one series of
// bucketed averages per requested node. Nodes are found within the caller's current project: a node of another
// project, of this tenant or another, reads like a node without samples. Only the first requested node decides
// whether there is anything to show at all.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/records/node_metrics.hpp"
#include "jixshared/records/node_metrics_time_range.hpp"

namespace corvane {

struct NodeMetricHandlers {
    // w_get_cluster_node_cpu_metrics: `/node_uuids` (texts), optional `/time_range` ("5m", "15m", "1d", "1w",
    // "30d", "1y", "max" in any case, "1m" as "5m"; absent or not a text: all time), optional `/widget_width`
    // (1200 unless a non-negative integer; 0 counts as 1). {"has_any_data": false, "metrics": []} when the first
    // node has no sample at all, else {"has_any_data": true, "metrics": [{"node_uuid", "series": [{"cpu_load",
    // "mem_free_pct", "metric_tstamp"}]}]}, one series per requested UUID in request order. Throws "Invalid Input",
    // "Invalid time range parameter", "Failed to get CPU Usage" (no node asked for).
    static nlohmann::json get_cpu_usage_by_node_uuid(jix::db::Tx& tx, const jix::Auth& auth,
                                                     const nlohmann::json& body);

    // The requested nodes, every element a text, else "Invalid Input". Possibly empty.
    static std::vector<std::string> parse_node_uuids(const nlohmann::json& body);
    // The requested range; nullopt (all time) when absent or not a text. Throws "Invalid time range parameter"
    // (one task-log line) for a text no range has.
    static std::optional<jix::TimeRange> parse_time_range(const nlohmann::json& body);
    // The chart's width, at least 1; 1200 when absent or not a non-negative integer (the getter's line logged).
    static std::uint64_t parse_widget_width(const nlohmann::json& body, std::string_view context);

    static nlohmann::json build_cpu_metrics_json(const std::vector<jix::CpuNodeMetricsSeries>& series);
};

// A chart value as the reply writes it: a number, or null when it is not finite (an average of nothing).
nlohmann::json chart_number(double value);

}  // namespace corvane
