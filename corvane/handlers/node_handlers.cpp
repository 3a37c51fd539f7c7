// The browser methods on the nodes of a cluster: addresses and description, reads, storage-server flag and
// placement mask. The node-agent upload of a node's specification is in node_specs_handlers.cpp.
#include "corvane/handlers/node_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "jixshared/db/db_error.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::Node;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// A node whose agent reported within this many seconds is active, and its addresses may only grow: thirty days
// less one second.
constexpr std::int64_t ACTIVE_WINDOW_SECONDS = 2591999;

// Never seen (0) is not active; a last-seen time ahead of the clock is, so a node whose clock runs fast cannot
// lose its addresses.
bool is_active(std::optional<std::int64_t> last_seen, std::int64_t now) {
    // For example, with now = 3000000, a last_seen of 408001 gives a difference of 2591999 and
    // counts as active, while 408000 gives 2592000 and does not. A last_seen that is absent or 0
    // returns false before any subtraction.
    return last_seen && *last_seen != 0 && now - *last_seen <= ACTIVE_WINDOW_SECONDS;
}

std::string join_ips(const std::vector<std::string>& ips) {
    return fmt::format("{}", fmt::join(ips, ","));
}

// A list is stored as one text joined by ",", so an element holding a "," would read back as two addresses: it is
// refused like an element that is not a text. Empty elements keep their place and are accepted.
void refuse_separator_in(const json& body, std::string_view path, const std::vector<std::string>& ips) {
    // Stops at the first element that holds a ','. The message names the path and renders the
    // whole body, so the log shows exactly what was sent.
    for (const auto& ip : ips) {
        if (ip.find(',') == std::string::npos) continue;
        throw json_util::log_and_return_error(fmt::format(
            "set_node_ips: {} element '{}' holds the list separator in {}", path, ip, json_util::render(body)));
    }
}

// The first stored address that no submitted element equals byte for byte, or nullptr.
const std::string* first_removed(const std::vector<std::string>& stored, const std::vector<std::string>& submitted) {
    // This is a linear search for each stored address, and only membership counts, so duplicates
    // in either list change nothing. With stored {a, b} and submitted {b, c}, it returns a pointer
    // to a; with submitted {a, b, c}, it returns nullptr. The pointer points into `stored` and is
    // valid only while that vector lives.
    for (const auto& ip : stored) {
        if (std::find(submitted.begin(), submitted.end(), ip) == submitted.end()) return &ip;
    }
    return nullptr;
}

}  // namespace

// The whole body is parsed and checked before the database is touched, so a malformed list fails
// without any read. The steps then run in order: resolve the node within the caller's project,
// read its last-seen time, compare against the stored lists under a row lock only when the node is
// active, and finally write both joined texts in one update.
json NodeHandlers::set_node_ips(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuid = json_util::get_string(body, "/node_uuid", "set_node_ips");
    const auto frontend_ips = json_util::get_strict_string_array(body, "/frontend_ips", "set_node_ips");
    const auto backend_ips = json_util::get_strict_string_array(body, "/backend_ips", "set_node_ips");
    refuse_separator_in(body, "/frontend_ips", frontend_ips);
    refuse_separator_in(body, "/backend_ips", backend_ips);
    const std::string frontend = join_ips(frontend_ips);
    const std::string backend = join_ips(backend_ips);

    std::uint64_t node_id = 0;
    try {
        // Logged with the project id, so an unknown or foreign UUID can be traced. The original
        // error is rethrown, so the client sees the lookup's own text.
        node_id = Node::get_node_id_by_uuid(tx, node_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("set_node_ips: failed to resolve node_id for node_uuid '{}' (project_id={}): {}", node_uuid,
                user.project_id, e.what());
        throw;
    }

    std::optional<std::int64_t> last_seen;
    try {
        // Any failure is replaced with a fixed text here, and the specific cause stays only in the
        // task log.
        last_seen = Node::get_last_seen_by_id(tx, node_id);
    } catch (const Error& e) {
        JIX_LOG("set_node_ips: failed to get last_seen for node_id {} (node_uuid='{}'): {}", node_id, node_uuid,
                e.what());
        throw Error("Failed to check node status");
    }

    // A node that is inactive or never seen skips the comparison entirely, so any lists, including
    // empty ones, replace the stored addresses.
    if (is_active(last_seen, jix::now_unix())) {
        // first holds the stored front-end list and second the back-end list, in the same order as
        // the checks below.
        std::pair<std::vector<std::string>, std::vector<std::string>> stored;
        try {
            // Locked, as the row this request writes: another change of the node's addresses committed meanwhile
            // is what the check must see, or it would let this one remove the addresses that one added.
            stored = Node::get_ips_by_id(tx, node_id, jix::db::Read::for_update);
        } catch (const Error& e) {
            JIX_LOG("set_node_ips: failed to get current IPs for node_id {} (node_uuid='{}'): {}", node_id, node_uuid,
                    e.what());
            throw Error("Failed to check current IPs");
        }
        // Each list against its own stored list: an address moved to the other list counts as removed.
        const std::pair<const char*, const std::string*> removed[] = {
            {"frontend", first_removed(stored.first, frontend_ips)},
            {"backend", first_removed(stored.second, backend_ips)},
        };
        for (const auto& [side, ip] : removed) {
            if (ip == nullptr) continue;
            JIX_LOG(
                "set_node_ips: rejected IP change for active node_id {} (node_uuid='{}') - attempting to remove {} IP "
                "'{}'",
                node_id, node_uuid, side, *ip);
            throw Error("Cannot remove or change IP addresses on active nodes. Only adding new IPs is allowed.");
        }
    }

    try {
        // Both joined texts are written together, and any error from the update is rethrown with
        // its own text.
        Node::update_node_ips(tx, node_id, frontend, backend);
    } catch (const Error& e) {
        JIX_LOG("set_node_ips: failed to update IPs for node_id {} (node_uuid='{}', frontend='{}', backend='{}'): {}",
                node_id, node_uuid, frontend, backend, e.what());
        throw;
    }
    return json::object();
}

// The node is resolved first, so a UUID outside the caller's project fails before any write. No
// trimming or length check is applied to the description here.
json NodeHandlers::set_node_descr(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuid = json_util::get_string(body, "/node_uuid", "set_node_descr");
    const auto node_descr = json_util::get_string(body, "/node_descr", "set_node_descr");
    std::uint64_t node_id = 0;
    try {
        node_id = Node::get_node_id_by_uuid(tx, node_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("set_node_descr: failed to resolve node_id for node_uuid '{}' (project_id={}): {}", node_uuid,
                user.project_id, e.what());
        throw;
    }
    try {
        Node::update_node_descr(tx, node_id, node_descr);
    } catch (const Error& e) {
        JIX_LOG("set_node_descr: failed to update description for node_id {} (node_uuid='{}'): {}", node_id, node_uuid,
                e.what());
        throw;
    }
    return json::object();
}

json NodeHandlers::get_node_by_uuid(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuid = json_util::get_string(body, "/node_uuid", "get_node_by_uuid");
    // There is no catch, so the record lookup's own error, such as an unknown node, reaches the
    // client unchanged.
    return Node::get_by_uuid(tx, node_uuid, user.project_id);
}

// Makes three reads: the cluster ownership check, the node list, and then all specifications of
// the cluster in one query keyed by node_id. They are joined in memory, so there is no query per
// node.
json NodeHandlers::get_nodes_by_cluster_uuid(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_nodes_by_cluster_uuid");
    // Proves the cluster is the caller's project's: the node list itself is read by cluster UUID alone.
    const std::uint64_t cluster_id = jix::Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    const auto listed = Node::get_nodes_by_cluster(tx, cluster_uuid);
    json nodes = json::array();
    // An empty cluster returns early, which skips the specifications query.
    if (listed.empty()) return {{"nodes", std::move(nodes)}};
    const auto specs_by_node = jix::NodeSpecs::get_by_cluster_id(tx, cluster_id);
    for (const auto& node : listed) {
        auto entry = node.to_config_json();
        const auto specs = specs_by_node.find(node.node_id);
        // A node without a specifications row gets an explicit null, not a missing key, so every
        // entry has the same shape.
        entry["specs"] = specs != specs_by_node.end() ? specs->second.build_node_specs_json() : json(nullptr);
        nodes.push_back(std::move(entry));
    }
    return {{"nodes", std::move(nodes)}};
}

json NodeHandlers::get_node_specs(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuid = json_util::get_string(body, "/node_uuid", "get_node_specs");
    // An error from resolving the node passes through unchanged, while a missing specifications
    // row becomes its own fixed error below.
    const std::uint64_t node_id = Node::get_node_id_by_uuid(tx, node_uuid, user.project_id);
    const auto specs = jix::NodeSpecs::get_node_specs(tx, node_id);
    if (!specs) {
        JIX_LOG("get_node_specs: no specs found for node_uuid '{}' (node_id={})", node_uuid, node_id);
        throw Error("Failed to get node specs");
    }
    auto reply = specs->build_node_specs_json();
    // Set after building, so it overwrites any "node_uuid" key the specifications object may
    // already hold.
    reply["node_uuid"] = node_uuid;
    return reply;
}

json NodeHandlers::get_nodes_count(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto scope = json_util::get_string(body, "/scope", "get_nodes_count");
    // "all" is compared byte for byte, so "ALL" is treated as a project UUID. Both branches are
    // limited to the caller's entity, not to the current project.
    const jix::NodeCounts counts = scope == "all" ? Node::get_nodes_count_by_entity_id(tx, user.entity_id)
                                                  : Node::get_nodes_count_by_project_uuid(tx, scope, user.entity_id);
    // counts.total and counts.online go out under the reply names nodes_count and nodes_online.
    return {{"nodes_count", counts.total}, {"nodes_online", counts.online}};
}

json NodeHandlers::set_node_storage_server(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuid = json_util::get_string(body, "/node_uuid", "set_node_storage_server");
    const bool enable = json_util::get_bool(body, "/enable", "set_node_storage_server");
    try {
        // The ownership check, the cluster-size rule and the write all happen inside this one
        // record call; this handler only parses, logs and rethrows.
        Node::set_node_storage_server(tx, node_uuid, user.project_id, enable);
    } catch (const Error& e) {
        JIX_LOG("set_node_storage_server: failed to set storage_server={} for node_uuid '{}' (project_id={}): {}",
                enable, node_uuid, user.project_id, e.what());
        throw;
    }
    return {{"ok", true}};
}

json NodeHandlers::get_node_storage_server(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto node_uuid = json_util::get_string(body, "/node_uuid", "get_node_storage_server");
    bool is_storage_server = false;
    try {
        is_storage_server = Node::get_is_storage_server_by_uuid(tx, node_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("get_node_storage_server: failed to read storage_server flag for node_uuid '{}' (project_id={}): {}",
                node_uuid, user.project_id, e.what());
        // A failed read answers as an unknown node does; the database's words stay in the line above.
        if (dynamic_cast<const jix::db::DbError*>(&e) != nullptr) throw Error("Failed to get storage server status");
        // A jix::Error that is not a DbError, such as the record layer's own not-found error,
        // keeps its text.
        throw;
    }
    return {{"is_storage_server", is_storage_server}, {"node_uuid", node_uuid}};
}

json NodeHandlers::get_node_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    std::string node_uuid;
    try {
        // Argument errors and lookup errors each collapse to one fixed text, so the client can
        // only tell bad input apart from a failed read.
        node_uuid = json_util::get_string(body, "/node_uuid", "get_node_placement_tags");
    } catch (const Error& e) {
        JIX_LOG("get_node_placement_tags: missing/invalid node_uuid: {}", e.what());
        throw Error("Invalid request");
    }
    std::uint32_t mask = 0;
    try {
        mask = Node::get_placement_tag_mask_by_uuid(tx, node_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("get_node_placement_tags: failed for node_uuid '{}' (project_id={}): {}", node_uuid, user.project_id,
                e.what());
        throw Error("Failed to get node placement tags");
    }
    return {{"node_uuid", node_uuid}, {"placement_tag_mask", mask}};
}

// The checks run cheapest first: the UUID, the mask, the mask's range, then the database reads. A
// bad mask therefore never touches the database.
json NodeHandlers::set_node_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    std::string node_uuid;
    try {
        node_uuid = json_util::get_string(body, "/node_uuid", "set_node_placement_tags");
    } catch (const Error& e) {
        JIX_LOG("set_node_placement_tags: missing/invalid node_uuid: {}", e.what());
        throw Error("Invalid request");
    }
    std::uint64_t mask = 0;
    try {
        // Read as 64 bits; whether the value is in range is left to validate_placement_tag_mask
        // below.
        mask = json_util::get_u64(body, "/placement_tag_mask", "set_node_placement_tags");
    } catch (const Error& e) {
        JIX_LOG("set_node_placement_tags: missing/invalid placement_tag_mask node_uuid='{}': {}", node_uuid, e.what());
        throw Error("Invalid request");
    }
    try {
        jix::PlacementTag::validate_placement_tag_mask(mask);
    } catch (const Error& e) {
        JIX_LOG("set_node_placement_tags: invalid mask node_uuid='{}' mask={}: {}", node_uuid, mask, e.what());
        throw Error("Invalid request");
    }
    std::uint64_t node_id = 0;
    try {
        node_id = Node::get_node_id_by_uuid(tx, node_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("set_node_placement_tags: failed to resolve node_id for node_uuid '{}' (project_id={}): {}", node_uuid,
                user.project_id, e.what());
        throw Error("Failed to set node placement tags");
    }
    std::uint64_t old_mask = 0;
    try {
        // The node id resolved above is used for the write, while the old mask is read by UUID;
        // both are scoped to the caller's project.
        old_mask = Node::get_placement_tag_mask_by_uuid(tx, node_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("set_node_placement_tags: failed to load existing mask for node_uuid '{}' (project_id={}): {}",
                node_uuid, user.project_id, e.what());
        throw Error("Failed to set node placement tags");
    }
    // Only bits this write adds need a name; bits kept or removed are never looked up.
    const std::uint64_t added = mask & ~old_mask;
    try {
        jix::PlacementTag::validate_added_bits_named(tx, added);
    } catch (const Error& e) {
        JIX_LOG(
            "set_node_placement_tags: attempt to add unnamed bits node_uuid='{}' old_mask={} new_mask={} "
            "added_bits={}: {}",
            node_uuid, old_mask, mask, added, e.what());
        throw Error("Invalid request");
    }
    try {
        // Narrowed to the 32-bit width that the setter takes.
        Node::set_placement_tag_mask(tx, node_id, static_cast<std::uint32_t>(mask));
    } catch (const Error& e) {
        JIX_LOG("set_node_placement_tags: failed node_id={} node_uuid='{}' mask={}: {}", node_id, node_uuid, mask,
                e.what());
        throw Error("Failed to set node placement tags");
    }
    return {{"ok", true}};
}

}  // namespace corvane
