// The methods on nodes: what a node agent reports about its own machine, and the browser's node methods.
//
// Each handler runs on the request's transaction, which the pipeline commits when the handler returns and rolls
// back when it throws; every jix::Error thrown carries the short text the client is shown. A required argument that
// is missing or of the wrong kind throws "Invalid Input".
//
// The handlers are split by caller: node_specs_handlers.cpp (the agent's specification upload) and
// node_handlers.cpp (the browser's methods).
#pragma once

#include <nlohmann/json.hpp>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct NodeHandlers {
    // h_upload_node_specs (a node caller): `/_node` (the node's UUID within the caller's project, else "Failed to
    // get node"), optional `/hostname` (trimmed; renames the node unless empty or "-"), the system, CPU, memory and
    // OS values under `/hardware` and `/software`, and the optional disk and interface lists. Stamps the node as
    // seen before reading anything else, then stores the specifications as the node's one row. Returns
    // {"ok": true}.
    static nlohmann::json set_node_specs(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- the browser's methods ----
    // Each takes a user caller ("Auth Error" otherwise) and finds nodes and clusters by UUID within the caller's
    // current project: a node of another project, of this tenant or another, answers like an unknown UUID.

    // w_set_node_ips: `/node_uuid`, `/frontend_ips`, `/backend_ips` (lists of texts, every element a text). Stores
    // each list joined with "," as sent: nothing trimmed, checked or dropped. A node seen within the last 2591999
    // seconds (a last-seen time ahead of the clock included) may only gain addresses: every stored address must
    // still be in its own submitted list, byte for byte, else "Cannot remove or change IP addresses on active
    // nodes. Only adding new IPs is allowed." (front-end list first). A text longer than its column fails with
    // "Failed to update node IPs" and is never stored cut. Returns {}.
    static nlohmann::json set_node_ips(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_node_descr: `/node_uuid`, `/node_descr` (stored as sent). Returns {}.
    static nlohmann::json set_node_descr(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // w_get_node_by_uuid: `/node_uuid`. The node without node_index, its address lists without empty pieces.
    // Throws "Node not found".
    static nlohmann::json get_node_by_uuid(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_nodes_by_cluster_uuid: `/cluster_uuid` ("Failed to get cluster" unless the caller's project's).
    // {"nodes": [...]}: each node's configuration object (every address piece kept, "blockserver" for a storage
    // server) plus "specs" (null without specifications), in the database's order.
    static nlohmann::json get_nodes_by_cluster_uuid(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_nodes_specs: `/node_uuid`. The node's specifications plus "node_uuid" as sent. Throws "Failed to get
    // node", "Failed to get node specs" (none stored).
    static nlohmann::json get_node_specs(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_nodes_count: `/scope` is "all" (byte for byte) for the caller's entity, or a project UUID of the
    // caller's entity ("No project" for any other). {"nodes_count", "nodes_online"}; online means seen 120 seconds
    // ago or later.
    static nlohmann::json get_nodes_count(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // w_set_node_storage_server: `/node_uuid`, `/enable` (a JSON boolean). Refused in a cluster of fewer than 4
    // nodes, in either direction. Returns {"ok": true}.
    static nlohmann::json set_node_storage_server(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_node_storage_server: `/node_uuid`. {"is_storage_server", "node_uuid" as sent}. Throws "Failed to get
    // storage server status".
    static nlohmann::json get_node_storage_server(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // w_get_node_placement_tags: `/node_uuid`. {"node_uuid" as sent, "placement_tag_mask"}. A bad argument gives
    // "Invalid request", any other failure "Failed to get node placement tags".
    static nlohmann::json get_node_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_node_placement_tags: `/node_uuid`, `/placement_tag_mask` (below 0x10000). Bits may always be removed;
    // every bit the write adds above the reserved low byte needs a non-blank catalogue name. Every argument
    // problem and an unnamed added bit give "Invalid request", a failed lookup or write "Failed to set node
    // placement tags". Returns {"ok": true}.
    static nlohmann::json set_node_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
