/*
 * Reads and writes rows of the `nodes` table inside the caller's transaction. Lookups by node UUID
 * join `clusters` and filter on project_id, so a node of another project reads as missing. The
 * listings select a fixed column order that NodeInfo::from_tuple decodes by position. Most methods
 * log one task-log line and turn a DbError into an Error with a short text, while several let
 * DbError pass on unchanged. set_node_storage_server chains the UUID lookup, the cluster count and
 * the write, then takes the cluster's lock row.
 */
#include "jixshared/records/node.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"

namespace jix {
namespace {

// A node counts as online when its agent reported within this many seconds.
constexpr std::int64_t ONLINE_WINDOW_SECONDS = 120;

// placement_tag_mask is a signed INT column holding a bit mask: keep its 32 bits whatever the sign.
std::uint32_t mask_of(const db::Row& row, std::size_t column) {
    // A NULL column gives 0. Converting the 64-bit value to 32 bits keeps its low 32 bits, so a
    // stored -1 reads as 0xFFFFFFFF and -2147483648 reads as 2147483648.
    return static_cast<std::uint32_t>(row.get_i64(column).value_or(0));
}

// Without a row both counts are 0, and a NULL count column also reads as 0.
NodeCounts counts_of(const std::optional<db::Row>& row) {
    if (!row) return {};
    return NodeCounts{.total = row->get_u64(0).value_or(0), .online = row->get_u64(1).value_or(0)};
}

}  // namespace

// Traced: "a,,b" gives "a","","b" with keep_empty and "a","b" without it; "a," gives "a","" with
// it and "a" without it.
std::vector<std::string> split_ip_list(std::string_view text, bool keep_empty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // When no comma remains, the length passed is npos, which takes the rest of the text from
        // `start`.
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (keep_empty || !piece.empty()) pieces.emplace_back(piece);
        // The loop ends only after the last piece, so the text after the final comma is always
        // considered, even when it is empty.
        if (comma == std::string_view::npos) return pieces;
        start = comma + 1;
    }
}

// Reads columns 0 to 9 by position, so every query feeding it must select them in this order;
// extra columns after them are ignored. A NULL last_seen_tstamp stays nullopt, while a stored 0
// arrives as 0.
NodeInfo NodeInfo::from_tuple(const db::Row& row) {
    return NodeInfo{
        .node_id = row.get_u64(0).value_or(0),
        .node_index = row.get_u64(1).value_or(0),
        .node_uuid = row.get_string(2).value_or(""),
        .node_name = row.get_string(3).value_or(""),
        .node_descr = row.get_string(4).value_or(""),
        .frontend_ips = split_ip_list(row.get_string(5).value_or(""), true),
        .backend_ips = split_ip_list(row.get_string(6).value_or(""), true),
        .is_storage_server = row.get_bool(7).value_or(false),
        .placement_tag_mask = mask_of(row, 8),
        .last_seen_tstamp = row.get_i64(9),
    };
}

nlohmann::json NodeInfo::to_config_json() const {
    nlohmann::json json{
        {"node_uuid", node_uuid},
        {"node_index", node_index},
        {"node_name", node_name},
        {"node_descr", node_descr},
        {"frontend_ips", frontend_ips},
        {"backend_ips", backend_ips},
        {"is_storage_server", is_storage_server},
        {"placement_tag_mask", placement_tag_mask},
        {"last_seen_tstamp", last_seen_tstamp ? nlohmann::json(*last_seen_tstamp) : nlohmann::json(nullptr)},
    };
    // The blockserver section appears only for storage servers, and its values do not depend on
    // the node.
    if (is_storage_server) {
        // Every storage server runs its block store the same way.
        json["blockserver"] = {
            {"network", "backend"}, {"port", 14990}, {"engine", "rocksdb"}, {"path", "/var/lib/velmorfs"}};
    }
    return json;
}

std::uint64_t Node::store_as_new(db::Tx& tx, std::uint64_t cluster_id, std::uint64_t node_index) {
    try {
        // The new row's last_seen_tstamp is 0, not NULL, so from_tuple reports it as 0 rather than
        // nullopt.
        tx.exec(
            "INSERT INTO nodes ( node_uuid, cluster_id, frontend_ips, backend_ips, node_index, node_name, "
            "node_descr, is_storage_server, placement_tag_mask, last_seen_tstamp) VALUES (?, ?, '', '', ?, '-', '', "
            "0, 0, 0)",
            random::uuid_v4(), cluster_id, node_index);
    } catch (const db::DbError& e) {
        JIX_LOG("Node::store_as_new failed: {}", e.what());
        throw Error("Failed to create node");
    }
    // An insert that succeeded but reports id 0 is treated as a failure rather than returned as a
    // node id.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        JIX_LOG("Node::store_as_new: no insert id for cluster_id {} node_index {}", cluster_id, node_index);
        throw Error("Failed to retrieve node id");
    }
    return id;
}

std::uint64_t Node::get_node_id_by_uuid(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT n.node_id FROM nodes n, clusters c WHERE n.cluster_id = c.cluster_id AND n.node_uuid = ? AND "
            "c.project_id = ?",
            node_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Node::get_node_id_by_uuid: {}", e.what());
        throw Error("Failed to get node");
    }
    // This one check covers both no match and more than one match in the project; either way the
    // log line says "unknown node".
    if (rows.size() != 1) {
        JIX_LOG("Could not Node::get_node_id_by_uuid, unknown node {}", node_uuid);
        throw Error("Failed to get node");
    }
    return rows.front().get_u64(0).value_or(0);
}

std::uint32_t Node::get_placement_tag_mask_by_uuid(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id) {
    // No try block here, so a database failure reaches the caller as DbError.
    const auto row = tx.query_first(
        "SELECT n.placement_tag_mask FROM nodes n JOIN clusters c ON n.cluster_id = c.cluster_id WHERE n.node_uuid "
        "= ? AND c.project_id = ?",
        node_uuid, project_id);
    if (!row) {
        JIX_LOG("get_placement_tag_mask_by_uuid: unknown node {}", node_uuid);
        throw Error("Failed to get node placement tags");
    }
    // Decoded with the same 32-bit conversion as from_tuple.
    return mask_of(*row, 0);
}

bool Node::get_is_storage_server_by_uuid(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id) {
    const auto row = tx.query_first(
        "SELECT n.is_storage_server FROM nodes n JOIN clusters c ON n.cluster_id = c.cluster_id WHERE n.node_uuid = "
        "? AND c.project_id = ?",
        node_uuid, project_id);
    if (!row) {
        JIX_LOG("get_is_storage_server_by_uuid: unknown node {}", node_uuid);
        throw Error("Failed to get storage server status");
    }
    return row->get_bool(0).value_or(false);
}

nlohmann::json Node::get_by_uuid(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT n.node_uuid, n.node_name, n.node_descr, n.frontend_ips, n.backend_ips, n.is_storage_server, "
            "n.placement_tag_mask, n.last_seen_tstamp FROM nodes n JOIN clusters c ON n.cluster_id = c.cluster_id "
            "WHERE n.node_uuid = ? AND c.project_id = ?",
            node_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Node::get_by_uuid failed for '{}' project_id {}: {}", node_uuid, project_id, e.what());
        throw Error("Failed to load node");
    }
    if (!row) {
        JIX_LOG("Node::get_by_uuid: no node found with uuid '{}' for project_id '{}'", node_uuid, project_id);
        throw Error("Node not found");
    }
    // Unlike from_tuple, empty address pieces are dropped here, and a NULL last_seen_tstamp
    // becomes 0 instead of null.
    return {
        {"node_uuid", row->get_string(0).value_or("")},
        {"node_name", row->get_string(1).value_or("")},
        {"node_descr", row->get_string(2).value_or("")},
        {"frontend_ips", split_ip_list(row->get_string(3).value_or(""), false)},
        {"backend_ips", split_ip_list(row->get_string(4).value_or(""), false)},
        {"is_storage_server", row->get_bool(5).value_or(false)},
        {"placement_tag_mask", mask_of(*row, 6)},
        {"last_seen_tstamp", row->get_i64(7).value_or(0)},
    };
}

std::vector<NodeInfo> Node::get_nodes_by_cluster(db::Tx& tx, std::string_view cluster_uuid) {
    // In a stated order, the one the lists that read many clusters' nodes at once use too: left to the plan, a
    // cluster's nodes came by node_id from a table scan or grouped by the storage flag from the index on
    // (cluster_id, is_storage_server), depending on what the database knew of the table.
    const auto rows = tx.query(
        "SELECT n.node_id, n.node_index, n.node_uuid, n.node_name, n.node_descr, n.frontend_ips, n.backend_ips, "
        "n.is_storage_server, n.placement_tag_mask, n.last_seen_tstamp FROM nodes n, clusters c WHERE n.cluster_id "
        "= c.cluster_id AND c.cluster_uuid=? ORDER BY n.node_id",
        cluster_uuid);
    std::vector<NodeInfo> nodes;
    nodes.reserve(rows.size());
    for (const auto& row : rows) nodes.push_back(NodeInfo::from_tuple(row));
    return nodes;
}

// One statement covers the whole scope; `scope.id` is a project_id or an entity_id depending on
// `scope.by`.
std::unordered_map<std::uint64_t, std::vector<NodeInfo>> Node::get_nodes_by_scope(db::Tx& tx, ClusterScope scope) {
    // The cluster_id comes last, so that the columns before it are the ones NodeInfo::from_tuple reads.
    const auto rows =
        scope.by == ClusterScope::By::project
            ? tx.query(
                  "SELECT n.node_id, n.node_index, n.node_uuid, n.node_name, n.node_descr, n.frontend_ips, "
                  "n.backend_ips, n.is_storage_server, n.placement_tag_mask, n.last_seen_tstamp, n.cluster_id FROM "
                  "nodes n JOIN clusters c ON n.cluster_id = c.cluster_id WHERE c.project_id = ? ORDER BY "
                  "n.cluster_id, n.node_id",
                  scope.id)
            : tx.query(
                  "SELECT n.node_id, n.node_index, n.node_uuid, n.node_name, n.node_descr, n.frontend_ips, "
                  "n.backend_ips, n.is_storage_server, n.placement_tag_mask, n.last_seen_tstamp, n.cluster_id FROM "
                  "nodes n JOIN clusters c ON n.cluster_id = c.cluster_id JOIN projects p ON c.project_id = "
                  "p.project_id WHERE p.entity_id = ? ORDER BY n.cluster_id, n.node_id",
                  scope.id);
    std::unordered_map<std::uint64_t, std::vector<NodeInfo>> nodes;
    // Keys each node by column 10 (its cluster_id). Because rows come sorted by cluster_id and
    // then node_id, each vector ends up in node_id order, the same order get_nodes_by_cluster
    // returns.
    for (const auto& row : rows) nodes[row.get_u64(10).value_or(0)].push_back(NodeInfo::from_tuple(row));
    return nodes;
}

NodeClusterMeta Node::get_cluster_meta_by_node_id(db::Tx& tx, std::uint64_t node_id) {
    const auto cluster = tx.query_first(
        "SELECT c.cluster_id, c.cluster_uuid FROM clusters c JOIN nodes n ON n.cluster_id = c.cluster_id WHERE "
        "n.node_id=?",
        node_id);
    // An unknown node_id yields no row. A database failure is not caught and passes on.
    if (!cluster) throw Error("Failed to get node");
    NodeClusterMeta meta{.cluster_id = cluster->get_u64(0).value_or(0),
                         .cluster_uuid = cluster->get_string(1).value_or(""),
                         .node_count = 0};
    // The count is a second statement after the cluster lookup. If it yields no row, node_count
    // stays 0.
    const auto count = tx.query_first("SELECT COUNT(*) FROM nodes WHERE cluster_id=?", meta.cluster_id);
    if (count) meta.node_count = count->get_u64(0).value_or(0);
    return meta;
}

std::uint64_t Node::get_nodes_count_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id) {
    try {
        const auto row = tx.query_first("SELECT COUNT(*) FROM nodes WHERE cluster_id=?", cluster_id);
        return row ? row->get_u64(0).value_or(0) : 0;
    } catch (const db::DbError& e) {
        JIX_LOG("Node::get_nodes_count_by_cluster_id failed cluster_id={}: {}", cluster_id, e.what());
        throw Error("Failed to count nodes");
    }
}

NodeCounts Node::get_nodes_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid, std::uint64_t entity_id) {
    // With now at 1000 the threshold is 880: a node seen at 880 counts as online and one seen at
    // 879 does not. NULL timestamps, and the 0 that new nodes carry, never count as online.
    const std::int64_t threshold = now_unix() - ONLINE_WINDOW_SECONDS;
    // Throws before any counting when the project UUID is not found within this entity.
    const std::uint64_t project_id = Project::get_id_by_uuid_in_entity(tx, project_uuid, entity_id);
    return counts_of(tx.query_first(
        "SELECT COUNT(*), COUNT(CASE WHEN n.last_seen_tstamp >= ? THEN 1 END) FROM nodes n JOIN clusters c ON "
        "n.cluster_id = c.cluster_id WHERE c.project_id = ?",
        threshold, project_id));
}

NodeCounts Node::get_nodes_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id) {
    const std::int64_t threshold = now_unix() - ONLINE_WINDOW_SECONDS;
    return counts_of(tx.query_first(
        "SELECT COUNT(*), COUNT(CASE WHEN n.last_seen_tstamp >= ? THEN 1 END) FROM nodes n JOIN clusters c ON "
        "n.cluster_id = c.cluster_id JOIN projects p ON c.project_id = p.project_id WHERE p.entity_id = ?",
        threshold, entity_id));
}

std::optional<std::int64_t> Node::get_last_seen_by_id(db::Tx& tx, std::uint64_t node_id) {
    try {
        const auto rows = tx.query("SELECT last_seen_tstamp FROM nodes WHERE node_id=?", node_id);
        // An unknown node and a NULL timestamp both come back as nullopt, so callers cannot tell
        // them apart.
        if (rows.empty()) return std::nullopt;
        return rows.front().get_i64(0);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Node::get_last_seen_by_id: {}", e.what());
        throw Error("Failed to get node last seen");
    }
}

std::pair<std::vector<std::string>, std::vector<std::string>> Node::get_ips_by_id(db::Tx& tx, std::uint64_t node_id,
                                                                                   db::Read read) {
    std::vector<db::Row> rows;
    try {
        // The lock clause chosen by `read` is appended to the statement, so the row lock, if any,
        // is taken by this same read.
        rows = tx.query(std::string("SELECT frontend_ips, backend_ips FROM nodes WHERE node_id=?") +
                            std::string(db::lock_clause(read)),
                        node_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Node::get_ips_by_id: {}", e.what());
        throw Error("Failed to get node IPs");
    }
    // An unknown node and a node whose two address lists are both empty give the same result.
    if (rows.empty()) return {};
    return {split_ip_list(rows.front().get_string(0).value_or(""), false),
            split_ip_list(rows.front().get_string(1).value_or(""), false)};
}

void Node::update_node_ips(db::Tx& tx, std::uint64_t node_id, std::string_view frontend_ips,
                           std::string_view backend_ips) {
    try {
        // Lists are stored exactly as passed, with no splitting or checking.
        tx.exec("UPDATE nodes SET frontend_ips=?, backend_ips=? WHERE node_id=?", frontend_ips, backend_ips, node_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Node::update_node_ips, SQL failed: {}", e.what());
        throw Error("Failed to update node IPs");
    }
}

void Node::update_node_descr(db::Tx& tx, std::uint64_t node_id, std::string_view node_descr) {
    try {
        tx.exec("UPDATE nodes SET node_descr=? WHERE node_id=?", node_descr, node_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Node::update_node_descr, SQL failed: {}", e.what());
        throw Error("Failed to update node description");
    }
}

void Node::set_placement_tag_mask(db::Tx& tx, std::uint64_t node_id, std::uint32_t mask) {
    try {
        tx.exec("UPDATE nodes SET placement_tag_mask=? WHERE node_id=?", mask, node_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Node::set_placement_tag_mask failed node_id={} mask={}: {}", node_id, mask, e.what());
        throw Error("Failed to set node placement tags");
    }
}

void Node::update_last_seen_to_now_by_id(db::Tx& tx, std::uint64_t node_id) {
    try {
        // The timestamp is the application clock's now_unix(), not the database's clock.
        tx.exec("UPDATE nodes SET last_seen_tstamp=? WHERE node_id=?", now_unix(), node_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Node::update_last_seen_to_now_by_id failed: {}", e.what());
        throw Error("Failed to update node last seen");
    }
}

void Node::update_node_name_if_changed(db::Tx& tx, std::uint64_t node_id, std::string_view node_name) {
    // The `node_name<>?` condition makes the statement change nothing when the name already
    // matches. There is no try block, so DbError passes on.
    tx.exec("UPDATE nodes SET node_name=? WHERE node_id=? AND node_name<>?", node_name, node_id, node_name);
}

void Node::set_node_storage_server(db::Tx& tx, std::string_view node_uuid, std::uint64_t project_id, bool enable) {
    // Throws for a UUID that is unknown in this project before anything is read or written.
    const std::uint64_t node_id = get_node_id_by_uuid(tx, node_uuid, project_id);
    const NodeClusterMeta meta = get_cluster_meta_by_node_id(tx, node_id);
    // Counts every node in the cluster, not only storage servers. A 3-node cluster is refused both
    // enabling and disabling, and nothing is written.
    if (meta.node_count < 4) throw Error("VelmorFS needs at least 4 nodes per cluster to configure storage servers");
    // The flag is written even when it already has this value.
    tx.exec("UPDATE nodes SET is_storage_server=? WHERE node_id=?", enable, node_id);
    // The cluster's lock row, which the VelmorFS switch takes before it counts the storage servers: a switch on any
    // node of the database cluster then counts this change, or commits before it. Taken after the node's row, as an
    // agent's request of this node takes the two.
    db::lock_row(tx, db::LockKind::cluster, meta.cluster_id);
}

}  // namespace jix
