/*
 * Serves the browser's node statistics: a memory chart across several nodes and the full sample
 * list of one node. Each handler requires a user caller and resolves nodes within that user's
 * project. It then passes the rows from jix::NodeStats to a builder that turns each sample into
 * JSON, with every chart value routed through chart_number. Parsing of the node list, time range
 * and widget width is shared with NodeMetricHandlers.
 */
#include "corvane/handlers/node_stats_handlers.hpp"

#include "corvane/handlers/node_metric_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using nlohmann::json;

json NodeStatsHandlers::get_memory_usage_by_node_uuid(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    // All three parses run before the empty-list check, so a bad range or width is reported ahead
    // of "No node_uuid provided".
    const auto node_uuids = NodeMetricHandlers::parse_node_uuids(body);
    const auto range = NodeMetricHandlers::parse_time_range(body);
    const std::uint64_t width = NodeMetricHandlers::parse_widget_width(body, "get_by_node_uuid_list_memory");
    if (node_uuids.empty()) throw Error("No node_uuid provided");
    // The first node alone decides whether there is anything to draw, whatever the window.
    if (!jix::NodeStats::has_any_stats(tx, node_uuids.front(), user.project_id)) {
        return {{"has_any_data", false}, {"metrics", json::array()}};
    }
    // Once the first node has samples, has_any_data is true even if every returned series turns
    // out empty.
    return build_memory_metrics_json(
        jix::NodeStats::get_cluster_nodes_memory_metrics(tx, node_uuids, range, width, user.project_id));
}

json NodeStatsHandlers::get_by_node_uuid(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuid = jix::json_util::get_string(body, "/node_uuid", "NodeStatsHandlers-get_by_node_uuid");
    // A UUID outside the caller's project fails here, before any samples are read.
    const std::uint64_t node_id = jix::Node::get_node_id_by_uuid(tx, node_uuid, user.project_id);
    return build_node_stats_json(jix::NodeStats::get_by_node_id(tx, node_id));
}

// One entry per series, in the order given, each holding the samples of one node.
json NodeStatsHandlers::build_memory_metrics_json(const std::vector<jix::MemoryNodeMetricsSeries>& series) {
    json metrics = json::array();
    for (const auto& node : series) {
        json points = json::array();
        for (const auto& sample : node.samples) {
            // The timestamp is emitted raw; every measured value goes through chart_number.
            points.push_back({{"metric_tstamp", sample.metric_tstamp},
                              {"mem_used_pct", chart_number(sample.mem_used_pct)},
                              {"mem_fs_cache", chart_number(sample.mem_fs_cache)},
                              {"swap_used", chart_number(sample.swap_used)},
                              {"load_1", chart_number(sample.load_1)},
                              {"load_5", chart_number(sample.load_5)},
                              {"load_15", chart_number(sample.load_15)}});
        }
        metrics.push_back({{"node_uuid", node.node_uuid}, {"series", std::move(points)}});
    }
    return {{"has_any_data", true}, {"metrics", std::move(metrics)}};
}

// One JSON object per stored sample, in the order of the vector; uptime is also emitted raw.
json NodeStatsHandlers::build_node_stats_json(const std::vector<jix::NodeStats>& stats) {
    json samples = json::array();
    for (const auto& s : stats) {
        samples.push_back({{"collected_tstamp", s.collected_tstamp},
                           {"uptime", s.uptime},
                           {"load_1", chart_number(s.load_1)},
                           {"load_5", chart_number(s.load_5)},
                           {"load_15", chart_number(s.load_15)},
                           {"mem_used", chart_number(s.mem_used)},
                           {"mem_fs_cache", chart_number(s.mem_fs_cache)},
                           {"mem_free_excl_cache", chart_number(s.mem_free_excl_cache)},
                           {"swap_used", chart_number(s.swap_used)}});
    }
    return {{"stats", std::move(samples)}};
}

}  // namespace corvane
