// The hardware and software description each node agent uploads (table `node_specs`, one row per node, replaced by
// every upload). The named values have columns of their own; the disk summary, the interface summary and whatever
// else the agent sent travel together in the one JSON column `specs_json`. Keyed by the node_id or cluster_id the
// caller resolved and scoped; nothing here checks a project, except get_by_scope, which reads only the scope's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "jixshared/db/client.hpp"
#include "jixshared/records/cluster_scope.hpp"

namespace jix {

struct NodeSpecs {
    std::string serial_number;
    std::string manufacturer;
    std::string product_name;
    std::string cpu_vendor;
    std::string cpu_model;
    // Counts are kept at 64 bits end to end, so whatever an agent uploaded reads back unchanged.
    std::uint64_t cpu_cores = 0;
    std::uint64_t cpu_threads = 0;
    std::optional<std::uint64_t> cpu_max_frequency_mhz;  // absent: not reported
    std::uint64_t ram_total_kb = 0;
    std::uint64_t ram_swap_total_kb = 0;
    std::string os_name;
    std::string os_version;
    std::uint64_t updated_tstamp = 0;  // Unix seconds of the upload
    nlohmann::json disks_summary = nlohmann::json::array();
    nlohmann::json networks_summary = nlohmann::json::array();
    nlohmann::json other_specs_json = nlohmann::json::object();  // an object or null

    bool operator==(const NodeSpecs&) const = default;

    // The node's specifications, or nullopt when it never uploaded any. Stored JSON that does not parse reads as
    // empty summaries and a null other_specs_json. Passes a database failure on as DbError.
    static std::optional<NodeSpecs> get_node_specs(db::Tx& tx, std::uint64_t node_id);
    // The specifications of every node of the cluster (get_by_cluster_id) or of every cluster in `scope`
    // (get_by_scope), by node_id, each exactly as get_node_specs reads it, in one statement; a node that never
    // uploaded any is absent. Passes a database failure on as DbError.
    static std::unordered_map<std::uint64_t, NodeSpecs> get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id);
    static std::unordered_map<std::uint64_t, NodeSpecs> get_by_scope(db::Tx& tx, ClusterScope scope);
    // Writes these values as the node's row: updates the row the node has (also when the values are unchanged) or
    // inserts the first one, so a node keeps exactly one row. Throws "Failed to update node specs" or "Failed to
    // create node specs" (one task-log line) when the database fails.
    void store(db::Tx& tx, std::uint64_t node_id) const;
    // The insert half of store; callers use store.
    void store_as_new(db::Tx& tx, std::uint64_t node_id) const;

    // A copy of `other_specs_json` (an object, or null for an empty one) with the two summaries set under
    // "disks_summary" and "networks_summary": the stored form of `specs_json`.
    static nlohmann::json compose_specs_json_for_db(const nlohmann::json& disks_summary,
                                                    const nlohmann::json& networks_summary,
                                                    const nlohmann::json& other_specs_json);
    // The reverse: (disks_summary, networks_summary, other) where a missing summary is an empty array and other is
    // the value without the two members (a value that is not an object is returned unchanged).
    static std::tuple<nlohmann::json, nlohmann::json, nlohmann::json> extract_specs_from_json(
        const nlohmann::json& value);

    // The 16 values as one object; cpu_max_frequency_mhz is null when absent.
    nlohmann::json build_node_specs_json() const;
};

}  // namespace jix
