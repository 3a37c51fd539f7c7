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
};

}  // namespace corvane
