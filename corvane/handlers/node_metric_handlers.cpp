/*
 * Turns a browser chart request into CPU and free-memory series per node. The request readers
 * normalise the node list, the optional range and the width. An existence check on the first node
 * alone returns an empty chart early. Otherwise the series from NodeMetrics are rewritten as JSON,
 * and any non-finite average is written as null.
 */
#include "corvane/handlers/node_metric_handlers.hpp"

#include <algorithm>
#include <cmath>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// The width a chart is taken to have when the request does not say.
constexpr std::uint64_t DEFAULT_WIDGET_WIDTH = 1200;

}  // namespace

json chart_number(double value) {
    // NaN and infinity are not valid JSON numbers, so they become null. For example, 0.0/0.0 gives
    // null, while 42.5 stays 42.5.
    return std::isfinite(value) ? json(value) : json(nullptr);
}

std::vector<std::string> NodeMetricHandlers::parse_node_uuids(const json& body) {
    return json_util::get_strict_string_array(body, "/node_uuids", "parse_node_uuids");
}

std::optional<jix::TimeRange> NodeMetricHandlers::parse_time_range(const json& body) {
    // Only a value present as a text is parsed. The error from from_str is logged and replaced
    // with one fixed message.
    const auto text = json_util::get_opt_string(body, "/time_range");
    if (!text) return std::nullopt;
    try {
        return jix::TimeRange::from_str(*text);
    } catch (const Error& e) {
        JIX_LOG("Invalid time_range parameter: {}", e.what());
        throw Error("Invalid time range parameter");
    }
}

std::uint64_t NodeMetricHandlers::parse_widget_width(const json& body, std::string_view context) {
    std::uint64_t width = DEFAULT_WIDGET_WIDTH;
    try {
        // Any getter failure, whether the key is missing or has the wrong type, leaves the default
        // of 1200.
        width = json_util::get_u64(body, "/widget_width", context);
    } catch (const Error&) {
        // Absent or unusable: the default width, after the getter's own line.
    }
    // For example, a width of 0 becomes 1 and 800 stays 800, so a zero width never reaches the
    // metrics query.
    return std::max<std::uint64_t>(width, 1);
}

json NodeMetricHandlers::get_cpu_usage_by_node_uuid(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuids = parse_node_uuids(body);
    const auto range = parse_time_range(body);
    const std::uint64_t width = parse_widget_width(body, "get_by_node_uuid_list_cpu");
    // The range and width are read first, so an invalid range is reported even when the node list
    // is empty.
    if (node_uuids.empty()) {
        JIX_LOG("No node_uuid provided");
        throw Error("Failed to get CPU Usage");
    }
    // The first node alone decides whether there is anything to draw, whatever the window.
    if (!jix::NodeMetrics::has_any_metrics(tx, node_uuids.front(), user.project_id)) {
        return {{"has_any_data", false}, {"metrics", json::array()}};
    }
    return build_cpu_metrics_json(
        jix::NodeMetrics::get_cluster_nodes_cpu_metrics(tx, node_uuids, range, width, user.project_id));
}

// Every series and every point keeps its order. Only the two averages go through chart_number; the
// timestamp is copied unchanged.
json NodeMetricHandlers::build_cpu_metrics_json(const std::vector<jix::CpuNodeMetricsSeries>& series) {
    json metrics = json::array();
    for (const auto& node : series) {
        json points = json::array();
        for (const auto& point : node.points) {
            points.push_back({{"metric_tstamp", point.metric_tstamp},
                              {"mem_free_pct", chart_number(point.mem_free_pct)},
                              {"cpu_load", chart_number(point.cpu_load)}});
        }
        metrics.push_back({{"node_uuid", node.node_uuid}, {"series", std::move(points)}});
    }
    return {{"has_any_data", true}, {"metrics", std::move(metrics)}};
}

}  // namespace corvane
