// The browser's memory chart of nodes and the listing of a node's statistics samples, both read from the samples
// the node agents upload.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/records/node_stats.hpp"

namespace corvane {

struct NodeStatsHandlers {
    // w_get_cluster_node_memory_metrics: the request and the rules of the CPU chart (node_metric_handlers.hpp),
    // with points {"load_1", "load_15", "load_5", "mem_fs_cache", "mem_used_pct", "metric_tstamp", "swap_used"};
    // mem_used_pct is null for a bucket whose memory figures are all 0. Throws "No node_uuid provided" for an
    // empty list.
    static nlohmann::json get_memory_usage_by_node_uuid(jix::db::Tx& tx, const jix::Auth& auth,
                                                        const nlohmann::json& body);
    // w_get_node_stats: `/node_uuid` (a node of the caller's project, else "Failed to get node"). {"stats": [...]}
    // with every stored sample of the node, oldest first, unbucketed and unlimited.
    static nlohmann::json get_by_node_uuid(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    static nlohmann::json build_memory_metrics_json(const std::vector<jix::MemoryNodeMetricsSeries>& series);
    static nlohmann::json build_node_stats_json(const std::vector<jix::NodeStats>& stats);
};

}  // namespace corvane
