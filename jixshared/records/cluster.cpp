/*
 * Reads and writes cluster records through a caller's db::Tx, always keyed by project_id,
 * entity_id or cluster_id next to the uuid or name, so a lookup never reaches a cluster outside
 * that scope. Most functions wrap their statements so that a db::DbError becomes a JIX_LOG line
 * with the details plus an Error with a short fixed message. The counting functions,
 * set_velmorfs_config_by_uuid's count and update, and the counts' project lookup let errors pass
 * through unchanged. The two single-cluster lookups build JSON replies with the nodes via
 * node_json_of, and the list functions build ClusterListRow values via list_row_of.
 * set_velmorfs_config_by_uuid depends on its order of steps: resolve the id, take the lock row,
 * count, then update.
 */
#include "jixshared/records/cluster.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// Reads the column order shared by get_by_project and get_by_entity: cluster_id is selected last
// (index 11) and the other fields follow indices 0 to 10. A missing value becomes 0 or an empty
// string, except cluster_ip, which stays optional so that NULL and an empty address remain
// distinct. velmorfs_config is narrowed to eight bits, so a stored 1 stays 1.
ClusterListRow list_row_of(const db::Row& row) {
    return ClusterListRow{
        .cluster_id = row.get_u64(11).value_or(0),
        .cluster_uuid = row.get_string(0).value_or(""),
        .cluster_name = row.get_string(1).value_or(""),
        .cluster_descr = row.get_string(2).value_or(""),
        .cluster_tz = row.get_string(3).value_or(""),
        .velmorfs_config = static_cast<std::uint8_t>(row.get_u64(4).value_or(0)),
        .cluster_ip = row.get_string(5),
        .warning_nodes = row.get_i64(6).value_or(0),
        .critical_nodes = row.get_i64(7).value_or(0),
        .normal_nodes = row.get_i64(8).value_or(0),
        .last_updated = row.get_i64(9).value_or(0),
        .last_seen_tstamp = row.get_i64(10).value_or(0),
    };
}

// The node object of a cluster lookup from a row of node_uuid, node_index, node_name, node_descr, frontend_ips,
// backend_ips, is_storage_server, placement_tag_mask, last_seen_tstamp starting at column `first`. The lookup by
// UUID drops empty address pieces; the lookup by name keeps every piece, as the browser's name view expects.
nlohmann::json node_json_of(const db::Row& row, std::size_t first, bool keep_empty_ips) {
    // get_by_uuid passes first = 1 to step over its leading node_id column, and get_by_name passes
    // 0. The mask is read as a signed 64-bit value and cast to 32 bits, so a stored -1 comes out
    // as 4294967295 with all 32 bits set.
    return {
        {"node_uuid", row.get_string(first).value_or("")},
        {"node_index", row.get_u64(first + 1).value_or(0)},
        {"node_name", row.get_string(first + 2).value_or("")},
        {"node_descr", row.get_string(first + 3).value_or("")},
        {"frontend_ips", split_ip_list(row.get_string(first + 4).value_or(""), keep_empty_ips)},
        {"backend_ips", split_ip_list(row.get_string(first + 5).value_or(""), keep_empty_ips)},
        {"is_storage_server", row.get_bool(first + 6).value_or(false)},
        // A signed INT column holding a bit mask.
        {"placement_tag_mask", static_cast<std::uint32_t>(row.get_i64(first + 7).value_or(0))},
        {"last_seen_tstamp", row.get_i64(first + 8).value_or(0)},
    };
}

}  // namespace

// Accepts only 0, 1 and 2 and casts them straight to the enum, so the numbering follows the
// enumerators' underlying values. For example, 3 or -1 throws, and the bad value is included in
// the message.
SharedStorageType shared_storage_type_try_from(std::int64_t value) {
    if (value < 0 || value > 2) throw Error(fmt::format("Invalid shared_storage_type: {}", value));
    return static_cast<SharedStorageType>(value);
}

// The trailing return handles a value outside the three enumerators, such as one cast from an
// unchecked integer. The switch does not match it, so it also reads "None".
std::string_view to_string(SharedStorageType type) {
    switch (type) {
        case SharedStorageType::None:
            return "None";
        case SharedStorageType::VelmorFs:
            return "VelmorFs";
        case SharedStorageType::Nfs:
            return "Nfs";
    }
    return "None";
}

// date::locate_zone throws for a name it does not know. The catch turns that, or any other
// std::exception, into false rather than letting it reach the caller.
bool Cluster::is_valid_time_zone(std::string_view tz) {
    try {
        return date::locate_zone(tz) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

// Inserts the cluster with every status field at its starting value. The counters,
// velmorfs_config, last_seen_tstamp, shared_storage_type and nfs_options are 0, and cluster_ip and
// nfs_server are NULL. last_updated takes now_unix(). Name uniqueness is not checked here; within
// this file, exists_by_name under lock_names_of_project is the check available.
std::uint64_t Cluster::store_as_new(db::Tx& tx, std::string_view cluster_name, std::string_view cluster_descr,
                                    std::string_view cluster_uuid, std::uint64_t project_id,
                                    std::string_view cluster_tz) {
    try {
        tx.exec(
            "INSERT INTO clusters ( cluster_name, cluster_descr, cluster_uuid, project_id, cluster_tz, "
            "velmorfs_config, cluster_ip, warning_nodes, critical_nodes, normal_nodes, last_updated, "
            "last_seen_tstamp, shared_storage_type, nfs_server, nfs_options) VALUES "
            "(?,?,?,?,?,0,NULL,0,0,0,?,0,0,NULL,0)",
            cluster_name, cluster_descr, cluster_uuid, project_id, cluster_tz, now_unix());
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::store_as_new failed: {}", e.what());
        throw Error("Failed to create cluster");
    }
    // Read right after the insert on the same transaction. An id of 0 is treated as a failed
    // insert, so callers never receive 0 as a cluster id.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        JIX_LOG("Cluster::store_as_new: no insert id for cluster_uuid {}", cluster_uuid);
        throw Error("Failed to retrieve cluster id");
    }
    return id;
}

// project_id in the WHERE clause leaves a cluster of another project untouched. A statement that
// matches no row is not reported as an error.
void Cluster::update_by_id(db::Tx& tx, std::string_view cluster_name, std::string_view cluster_descr,
                           std::string_view cluster_tz, std::uint64_t cluster_id, std::uint64_t project_id) {
    try {
        tx.exec(
            "UPDATE clusters SET cluster_name = ?, cluster_descr = ?, cluster_tz = ? WHERE cluster_id = ? AND "
            "project_id = ?",
            cluster_name, cluster_descr, cluster_tz, cluster_id, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::update_by_id failed: {}", e.what());
        throw Error("Failed to update cluster");
    }
}

// Three steps run in order. First the cluster row is found by uuid within the project, then its
// nodes are loaded by the cluster_id from column 0, and finally, when with_specs is set, each
// node's specs are loaded. A missing cluster throws "Cluster not found" only after the miss is
// logged. velmorfs_config is reported here as a bool, not as the number list_row_of keeps.
nlohmann::json Cluster::get_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                    bool with_specs) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT cluster_id, cluster_uuid, cluster_name, cluster_descr, cluster_tz, velmorfs_config, "
            "last_seen_tstamp FROM clusters WHERE cluster_uuid = ? AND project_id = ?",
            cluster_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_by_uuid failed for '{}' project_id {}: {}", cluster_uuid, project_id, e.what());
        throw Error("Failed to load cluster");
    }
    if (!row) {
        JIX_LOG("Cluster::get_by_uuid: no cluster found with uuid '{}' for project_id '{}'", cluster_uuid, project_id);
        throw Error("Cluster not found");
    }
    // value_or(0) only covers a NULL id. The row was found, so its id is normally present and
    // scopes the node query.
    const std::uint64_t cluster_id = row->get_u64(0).value_or(0);
    std::vector<db::Row> node_rows;
    try {
        // By node_id, as every other reply lists a cluster's nodes (Node::get_nodes_by_cluster says why).
        node_rows = tx.query(
            "SELECT node_id, node_uuid, node_index, node_name, node_descr, frontend_ips, backend_ips, "
            "is_storage_server, placement_tag_mask, last_seen_tstamp FROM nodes WHERE cluster_id = ? ORDER BY node_id",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_by_uuid failed loading nodes for cluster_id {}: {}", cluster_id, e.what());
        throw Error("Failed to load nodes for cluster");
    }
    std::unordered_map<std::uint64_t, NodeSpecs> specs;
    // The specs query is skipped when the cluster has no nodes, because the map would go unused.
    // Any error from NodeSpecs::get_by_cluster_id is not wrapped here.
    if (with_specs && !node_rows.empty()) specs = NodeSpecs::get_by_cluster_id(tx, cluster_id);
    auto nodes = nlohmann::json::array();
    for (const auto& node_row : node_rows) {
        // Starts at column 1 because column 0 holds node_id, which is only needed as the specs
        // key. Passing false drops empty address pieces, as this lookup's reply expects.
        auto node = node_json_of(node_row, 1, false);
        if (with_specs) {
            const auto found = specs.find(node_row.get_u64(0).value_or(0));
            // Looks up the specs by node_id. A node without specs gets an explicit null, so every
            // node in a with_specs reply carries the "specs" key.
            node["specs"] = found != specs.end() ? found->second.build_node_specs_json() : nlohmann::json(nullptr);
        }
        nodes.push_back(std::move(node));
    }
    // Columns 1 to 6 of the cluster row. cluster_id at column 0 is used only for the node query
    // and is not returned.
    return {
        {"cluster_uuid", row->get_string(1).value_or("")},
        {"cluster_name", row->get_string(2).value_or("")},
        {"cluster_descr", row->get_string(3).value_or("")},
        {"cluster_tz", row->get_string(4).value_or("")},
        {"velmorfs_config", row->get_bool(5).value_or(false)},
        {"last_seen_tstamp", row->get_i64(6).value_or(0)},
        {"nodes", std::move(nodes)},
    };
}

// Same shape as get_by_uuid but keyed by name. It never adds specs, selects no node_id column and
// keeps empty address pieces. cluster_name in the reply echoes the argument rather than a database
// column, so the column indices below are one lower than in get_by_uuid.
nlohmann::json Cluster::get_by_name(db::Tx& tx, std::string_view cluster_name, std::uint64_t project_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT cluster_id, cluster_uuid, cluster_descr, cluster_tz, velmorfs_config, last_seen_tstamp FROM "
            "clusters WHERE cluster_name = ? AND project_id = ?",
            cluster_name, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_by_name failed for '{}' project_id {}: {}", cluster_name, project_id, e.what());
        throw Error("Failed to load cluster");
    }
    if (!row) {
        JIX_LOG("Cluster::get_by_name: no cluster found with name '{}' for project_id '{}'", cluster_name, project_id);
        throw Error("Cluster not found");
    }
    const std::uint64_t cluster_id = row->get_u64(0).value_or(0);
    std::vector<db::Row> node_rows;
    try {
        // By node_id, as every other reply lists a cluster's nodes (Node::get_nodes_by_cluster says why).
        node_rows = tx.query(
            "SELECT node_uuid, node_index, node_name, node_descr, frontend_ips, backend_ips, is_storage_server, "
            "placement_tag_mask, last_seen_tstamp FROM nodes WHERE cluster_id = ? ORDER BY node_id",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_by_name failed loading nodes for cluster_id {}: {}", cluster_id, e.what());
        throw Error("Failed to load nodes for cluster");
    }
    auto nodes = nlohmann::json::array();
    // Column 0 is node_uuid here, and passing true keeps every address piece, including empty
    // ones.
    for (const auto& node_row : node_rows) nodes.push_back(node_json_of(node_row, 0, true));
    // Column 1 is cluster_uuid. The name slot is filled from the argument, and descr through
    // last_seen_tstamp follow at columns 2 to 5.
    return {
        {"cluster_uuid", row->get_string(1).value_or("")},
        {"cluster_name", cluster_name},
        {"cluster_descr", row->get_string(2).value_or("")},
        {"cluster_tz", row->get_string(3).value_or("")},
        {"velmorfs_config", row->get_bool(4).value_or(false)},
        {"last_seen_tstamp", row->get_i64(5).value_or(0)},
        {"nodes", std::move(nodes)},
    };
}

// Every cluster of one project, in whatever order the database returns them, since the query has
// no ORDER BY. An empty project yields an empty vector, not an error.
std::vector<ClusterListRow> Cluster::get_by_project(db::Tx& tx, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT cluster_uuid, cluster_name, cluster_descr, cluster_tz, velmorfs_config, cluster_ip, "
            "warning_nodes, critical_nodes, normal_nodes, last_updated, last_seen_tstamp, cluster_id FROM clusters "
            "WHERE project_id=?",
            project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_by_project failed: {}", e.what());
        throw Error("Failed to load clusters for project");
    }
    std::vector<ClusterListRow> list;
    list.reserve(rows.size());
    for (const auto& row : rows) list.push_back(list_row_of(row));
    return list;
}

// The join to projects widens the scope to every project of the entity. Columns carry the c.
// prefix but keep list_row_of's order, with cluster_id last.
std::vector<ClusterListRow> Cluster::get_by_entity(db::Tx& tx, std::uint64_t entity_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT c.cluster_uuid, c.cluster_name, c.cluster_descr, c.cluster_tz, c.velmorfs_config, c.cluster_ip, "
            "c.warning_nodes, c.critical_nodes, c.normal_nodes, c.last_updated, c.last_seen_tstamp, c.cluster_id FROM "
            "clusters c JOIN projects p ON c.project_id = p.project_id WHERE p.entity_id = ?",
            entity_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_by_entity failed: {}", e.what());
        throw Error("Failed to load clusters for entity");
    }
    std::vector<ClusterListRow> list;
    list.reserve(rows.size());
    for (const auto& row : rows) list.push_back(list_row_of(row));
    return list;
}

// Not scoped by project or entity: every cluster in the table is returned, sorted by name, with
// project_id included so the caller can group the rows.
std::vector<ClusterLicenseUsageRow> Cluster::get_all_license_usage(db::Tx& tx) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT cluster_id, project_id, cluster_uuid, cluster_name, last_seen_tstamp FROM clusters ORDER BY "
            "cluster_name ASC");
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_all_license_usage failed: {}", e.what());
        throw Error("Failed to load clusters");
    }
    std::vector<ClusterLicenseUsageRow> list;
    list.reserve(rows.size());
    for (const auto& row : rows) {
        list.push_back(ClusterLicenseUsageRow{
            .cluster_id = row.get_u64(0).value_or(0),
            .project_id = row.get_u64(1).value_or(0),
            .cluster_uuid = row.get_string(2).value_or(""),
            .cluster_name = row.get_string(3).value_or(""),
            .last_seen_tstamp = row.get_i64(4).value_or(0),
        });
    }
    return list;
}

// Used by set_velmorfs_config_by_uuid before it takes any lock, so an unknown uuid fails there
// without locking anything.
std::uint64_t Cluster::get_cluster_id_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query("SELECT c.cluster_id FROM clusters c WHERE c.cluster_uuid = ? AND c.project_id=?", cluster_uuid,
                        project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not get_cluster_id_by_uuid, unable to execute statement: {}", e.what());
        throw Error("Failed to get cluster");
    }
    // Zero rows and more than one row both fail, with the same caller message as a database error.
    // Only the log line tells the cases apart.
    if (rows.size() != 1) {
        JIX_LOG("Could not get_cluster_id_by_uuid, unknown cluster {}", cluster_uuid);
        throw Error("Failed to get cluster");
    }
    return rows.front().get_u64(0).value_or(0);
}

// Takes the project_cluster_names lock row keyed by project_id. A failure is reported with the
// same message as exists_by_name's, so the caller sees one kind of name-check failure.
void Cluster::lock_names_of_project(db::Tx& tx, std::uint64_t project_id) {
    try {
        db::lock_row(tx, db::LockKind::project_cluster_names, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::lock_names_of_project failed for project_id {}: {}", project_id, e.what());
        throw Error("Failed to check cluster name if already in use");
    }
}

// db::lock_clause(read) is appended to the query, so the caller chooses how the matched row is
// read. exclude_cluster_id lets a cluster keep its own name. For example, if name "a" belongs to
// cluster 7, excluding 7 gives false, excluding 9 gives true, and passing no exclusion gives true.
bool Cluster::exists_by_name(db::Tx& tx, std::string_view cluster_name, std::uint64_t project_id,
                             std::optional<std::uint64_t> exclude_cluster_id, db::Read read) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(std::string("SELECT cluster_id FROM clusters WHERE cluster_name = ? AND project_id = ?") +
                                 std::string(db::lock_clause(read)),
                             cluster_name, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::exists_by_name failed for '{}' project_id {}: {}", cluster_name, project_id, e.what());
        throw Error("Failed to check cluster name if already in use");
    }
    if (!row) return false;
    // Only the first matching row is compared with the excluded id.
    return !exclude_cluster_id || row->get_u64(0).value_or(0) != *exclude_cluster_id;
}

// Joins through clusters so that the uuid and project_id decide which nodes count, and only rows
// with is_storage_server=1 are counted. An unknown cluster counts 0. A DbError is not wrapped
// here.
std::uint64_t Cluster::count_storage_enabled_nodes_by_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                           std::uint64_t project_id) {
    const auto row = tx.query_first(
        "SELECT COUNT(*) FROM nodes n JOIN clusters c ON n.cluster_id = c.cluster_id WHERE c.cluster_uuid=? AND "
        "c.project_id=? AND n.is_storage_server=1",
        cluster_uuid, project_id);
    return row ? row->get_u64(0).value_or(0) : 0;
}

void Cluster::set_velmorfs_config_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                          bool enabled) {
    // Resolving the id first makes an unknown or out-of-project uuid throw before the lock row is
    // taken.
    const std::uint64_t cluster_id = get_cluster_id_by_uuid(tx, cluster_uuid, project_id);
    // A change of a node's storage flag takes the same lock row, so that the count below holds at this commit also
    // against one made on another node of the database cluster that this one has not applied yet.
    db::lock_row(tx, db::LockKind::cluster, cluster_id);
    // The nodes' flags as committed now, unlocked: every change of a flag takes the lock row too, so none can land
    // between this count and the commit, and the nodes' rows stay free for their agents' requests.
    if (enabled &&
        count_storage_enabled_nodes_by_uuid(tx, cluster_uuid, project_id) < VELMORFS_MIN_STORAGE_NODES) {
        throw Error("VelmorFS requires at least 4 nodes with storage server enabled");
    }
    // Keyed by the resolved cluster_id rather than the uuid, the same key the lock row was taken
    // on.
    tx.exec("UPDATE clusters SET velmorfs_config=? WHERE cluster_id=?", enabled, cluster_id);
}

// Reads the flag and the count separately. For an unknown cluster the first query finds no row and
// gives false, and the count gives 0, so the result is {false, 0} and not an error.
std::pair<bool, std::uint64_t> Cluster::get_velmorfs_config_and_count(db::Tx& tx, std::string_view cluster_uuid,
                                                                      std::uint64_t project_id) {
    bool enabled = false;
    try {
        const auto row = tx.query_first("SELECT velmorfs_config FROM clusters WHERE cluster_uuid=? AND project_id=?",
                                        cluster_uuid, project_id);
        enabled = row && row->get_bool(0).value_or(false);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_velmorfs_config_and_count failed for cluster_uuid {} project_id {}: {}", cluster_uuid,
                project_id, e.what());
        throw Error("Failed to load VelmorFS config");
    }
    return {enabled, count_storage_enabled_nodes_by_uuid(tx, cluster_uuid, project_id)};
}

// Keyed by cluster_id alone, with no project scope. A NULL cluster_tz comes back as an empty
// string, while a missing cluster throws without a log line.
std::string Cluster::get_timezone(db::Tx& tx, std::uint64_t cluster_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first("SELECT cluster_tz FROM clusters WHERE cluster_id = ?", cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_timezone failed for cluster_id {}: {}", cluster_id, e.what());
        throw Error("Failed to load cluster timezone");
    }
    if (!row) throw Error("Cluster not found");
    return row->get_string(0).value_or("");
}

// The optional return separates the cases. A NULL cluster_ip comes back as an empty optional,
// while a missing cluster throws.
std::optional<std::string> Cluster::get_cluster_ip(db::Tx& tx, std::string_view cluster_uuid,
                                                   std::uint64_t project_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first("SELECT cluster_ip FROM clusters WHERE cluster_uuid=? AND project_id=?", cluster_uuid,
                             project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_cluster_ip failed for cluster_uuid {} project_id {}: {}", cluster_uuid, project_id,
                e.what());
        throw Error("Failed to load cluster IP config");
    }
    if (!row) {
        JIX_LOG("Cluster::get_cluster_ip: cluster not found cluster_uuid={} project_id={}", cluster_uuid, project_id);
        throw Error("Failed to get cluster");
    }
    return row->get_string(0);
}

// project_id in the WHERE clause keeps another project's cluster unchanged, and matching no row is
// not reported.
void Cluster::update_cluster_ip(db::Tx& tx, std::uint64_t cluster_id, std::uint64_t project_id,
                                const std::optional<std::string>& cluster_ip) {
    try {
        tx.exec("UPDATE clusters SET cluster_ip = ? WHERE cluster_id = ? AND project_id = ?", cluster_ip, cluster_id,
                project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::update_cluster_ip failed for cluster_id {} project_id {}: {}", cluster_id, project_id,
                e.what());
        throw Error("Failed to update cluster cluster IP config");
    }
}

// The effective value is the cluster's override when it is set, otherwise the project's default,
// otherwise false. For example, override NULL with default 1 gives true and an empty
// lmp_enabled_override, while override 0 with default 1 gives false.
ClusterLmpOverrideView Cluster::get_lmp_override_view_by_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                              std::uint64_t project_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT c.lmp_enabled_override, p.lmp_enabled_default FROM clusters c JOIN projects p ON c.project_id = "
            "p.project_id WHERE c.cluster_uuid=? AND c.project_id=?",
            cluster_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_lmp_override_view_by_uuid failed cluster_uuid={} project_id={}: {}", cluster_uuid,
                project_id, e.what());
        throw Error("Failed to load cluster LMP override");
    }
    if (!row) throw Error("Cluster not found");
    const auto override_flag = row->get_bool(0);
    return ClusterLmpOverrideView{
        .cluster_uuid = std::string(cluster_uuid),
        .lmp_enabled_override = override_flag,
        .effective_lmp_enabled = override_flag.value_or(row->get_bool(1).value_or(false)),
    };
}

// The log line spells an empty override as "none" and a set one as "true" or "false".
void Cluster::set_lmp_enabled_override_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                               std::optional<bool> lmp_enabled_override) {
    try {
        tx.exec("UPDATE clusters SET lmp_enabled_override=? WHERE cluster_uuid=? AND project_id=?",
                lmp_enabled_override, cluster_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::set_lmp_enabled_override_by_uuid failed cluster_uuid={} project_id={} override={}: {}",
                cluster_uuid, project_id, lmp_enabled_override ? (*lmp_enabled_override ? "true" : "false") : "none",
                e.what());
        throw Error("Failed to set cluster LMP override");
    }
}

// Every failure, whether a database error, no row or a bad value, reaches the caller as "Invalid
// request". A type above 2 takes shared_storage_type_try_from's own message instead. For example,
// type 2 with options 3 is accepted, and options 4 is logged and rejected.
ClusterSharedStorageConfig Cluster::get_shared_storage_config_by_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                                      std::uint64_t project_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT shared_storage_type, nfs_server, nfs_options FROM clusters WHERE cluster_uuid=? AND project_id=?",
            cluster_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::get_shared_storage_config_by_uuid failed cluster_uuid={} project_id={}: {}", cluster_uuid,
                project_id, e.what());
        throw Error("Invalid request");
    }
    if (!row) throw Error("Invalid request");
    const std::int64_t type = row->get_i64(0).value_or(0);
    const std::int64_t options = row->get_i64(2).value_or(0);
    // A negative type is rejected here, before shared_storage_type_try_from, so it gets the
    // generic message. A negative nfs_options is rejected here as well.
    if (type < 0 || options < 0) throw Error("Invalid request");
    const SharedStorageType storage_type = shared_storage_type_try_from(type);
    if (options > 3) {
        JIX_LOG(
            "Cluster::get_shared_storage_config_by_uuid invalid nfs_options cluster_uuid={} project_id={} "
            "nfs_options={}",
            cluster_uuid, project_id, options);
        throw Error("Invalid request");
    }
    return ClusterSharedStorageConfig{
        .shared_storage_type = storage_type,
        .nfs_server = row->get_string(1),
        .nfs_options = static_cast<std::uint32_t>(options),
    };
}

// Only Nfs keeps the server and options given. Any other type stores an empty server and 0
// whatever was passed, so switching away from Nfs clears the stored NFS settings. nfs_options
// above 3 is checked only for Nfs.
void Cluster::set_shared_storage_config_by_uuid(db::Tx& tx, std::string_view cluster_uuid, std::uint64_t project_id,
                                                SharedStorageType shared_storage_type,
                                                const std::optional<std::string>& nfs_server,
                                                std::uint32_t nfs_options) {
    std::optional<std::string> server;
    std::uint32_t options = 0;
    if (shared_storage_type == SharedStorageType::Nfs) {
        if (nfs_options > 3) {
            JIX_LOG(
                "Cluster::set_shared_storage_config_by_uuid invalid nfs_options cluster_uuid={} project_id={} "
                "nfs_options={}",
                cluster_uuid, project_id, nfs_options);
            throw Error("Invalid request");
        }
        server = nfs_server;
        options = nfs_options;
    }
    try {
        tx.exec(
            "UPDATE clusters SET shared_storage_type=?, nfs_server=?, nfs_options=? WHERE cluster_uuid=? AND "
            "project_id=?",
            static_cast<std::uint64_t>(shared_storage_type), server, options, cluster_uuid, project_id);
    } catch (const db::DbError& e) {
        // The log records the server's length, or "none", rather than the server text itself.
        JIX_LOG(
            "Cluster::set_shared_storage_config_by_uuid failed cluster_uuid={} project_id={} type={} "
            "nfs_server_len={} nfs_options={}: {}",
            cluster_uuid, project_id, to_string(shared_storage_type),
            server ? std::to_string(server->size()) : std::string("none"), options, e.what());
        throw Error("Invalid request");
    }
}

// Sets last_seen_tstamp to now_unix(), the same clock store_as_new used for last_updated. The
// online counts below compare against this value.
void Cluster::update_last_seen_to_now_by_id(db::Tx& tx, std::uint64_t cluster_id) {
    try {
        tx.exec("UPDATE clusters SET last_seen_tstamp=? WHERE cluster_id=?", now_unix(), cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Cluster::update_last_seen_to_now_by_id failed: {}", e.what());
        throw Error("Failed to update cluster last seen");
    }
}

namespace {

// A missing row counts as 0, as does a NULL count.
std::uint64_t cluster_count_of(const std::optional<db::Row>& row) {
    return row ? row->get_u64(0).value_or(0) : 0;
}

}  // namespace

// Counts the clusters across all of the entity's projects. This and the other counts below let a
// DbError through unwrapped.
std::uint64_t Cluster::get_clusters_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id) {
    return cluster_count_of(tx.query_first(
        "SELECT COUNT(*) FROM clusters c JOIN projects p ON c.project_id = p.project_id WHERE p.entity_id=?",
        entity_id));
}

// A cluster counts as online when last_seen_tstamp >= now - CLUSTER_ONLINE_SECONDS, with now
// supplied by the caller. Because the comparison is >=, a cluster seen exactly
// CLUSTER_ONLINE_SECONDS before now still counts.
std::uint64_t Cluster::get_online_clusters_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id, std::int64_t now) {
    return cluster_count_of(tx.query_first(
        "SELECT COUNT(*) FROM clusters c JOIN projects p ON c.project_id = p.project_id WHERE p.entity_id=? AND "
        "c.last_seen_tstamp >= ?",
        entity_id, now - CLUSTER_ONLINE_SECONDS));
}

std::uint64_t Cluster::get_clusters_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid,
                                                          std::uint64_t entity_id) {
    // The project uuid is resolved within entity_id first, so only a project of that entity is
    // counted. Whatever Project::get_id_by_uuid_in_entity does for an unknown uuid decides the
    // outcome.
    const std::uint64_t project_id = Project::get_id_by_uuid_in_entity(tx, project_uuid, entity_id);
    return cluster_count_of(tx.query_first("SELECT COUNT(*) FROM clusters WHERE project_id=?", project_id));
}

std::uint64_t Cluster::get_online_clusters_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid,
                                                                 std::uint64_t entity_id, std::int64_t now) {
    // Same resolution step as get_clusters_count_by_project_uuid, followed by the same online
    // cutoff as get_online_clusters_count_by_entity_id.
    const std::uint64_t project_id = Project::get_id_by_uuid_in_entity(tx, project_uuid, entity_id);
    return cluster_count_of(tx.query_first("SELECT COUNT(*) FROM clusters WHERE project_id=? AND last_seen_tstamp >= ?",
                                           project_id, now - CLUSTER_ONLINE_SECONDS));
}

}  // namespace jix
