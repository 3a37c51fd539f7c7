// Methods for the programs that act for a cluster or a user without signing in: the node configuration document
// (h_get_current_node_config_files) with its two small helpers, and the browser method that hands out access
// tokens. The document tells a node agent its cluster, its own index, every node of the cluster with addresses and
// placement tags, its block store when it is a VelmorFS storage server, the shared storage, the local management
// pages and a TLS block.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

// A local management page a workload offers: its priority and URL.
struct LmpEntry {
    std::uint64_t lmp_priority = 0;
    std::string lmp_url;

    bool operator==(const LmpEntry&) const = default;
};

struct JixCtlHandlers {
    // h_get_current_node_config_files (a node caller; only reads, so the node is not stamped as seen). The body's
    // top-level `ips` array must hold at least one address that equals, byte for byte, one of the node's stored
    // back-end or front-end addresses. Returns {"cfg": {...}}. Throws, in the order it checks: "Failed to load
    // cluster meta", "Auth Error" (the node's cluster is not the authenticated one), "Failed to load cluster
    // nodes", "Failed to load cluster note", "Failed to load placement tags", "Invalid ips format" (`ips` missing,
    // not an array, or without a non-blank text), "Failed to get node information", "Node config mismatch", the
    // cluster IP's and container setting's own errors, "Invalid request" (shared storage), "Failed to load cluster
    // meta" (local management pages).
    static nlohmann::json get_current_node_config_files(jix::db::Tx& tx, const jix::Auth& auth,
                                                        const nlohmann::json& body);

    // The texts of `ips` (the elements of an array) trimmed of Unicode white space, in order, without the empty
    // ones and without elements that are not texts. Duplicates stay.
    static std::vector<std::string> clean_submitted_ips(const nlohmann::json& ips);
    // The entries sorted stably by priority, then by URL byte by byte (a prefix first).
    static std::vector<LmpEntry> order_lmp_urls(std::vector<LmpEntry> entries);

    // w_get_access_token: `/project_uuid` (a project the caller is a member of, or "-" for the caller's default
    // project, which the caller must still be a member of) and `/comment` (stored as sent). Creates a token valid
    // for 365 days and returns {"name", "token", "uuid"} (the project's name and UUID). Throws "Failed to load
    // project" for any other project and "Failed to create access token" when it cannot be stored (a comment
    // longer than 1024 characters included).
    static nlohmann::json get_access_token(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
