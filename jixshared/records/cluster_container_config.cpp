/*
 * Reads and writes the cluster's container flag, kept as one row per cluster. create inserts the
 * row with the flag on. The readers fetch the flag by cluster id, by cluster UUID through a join
 * with clusters, or for a whole project or entity at once, keyed by cluster_id. set_by_cluster_id
 * updates the row in place. Each method logs a DbError once and throws a fixed Error text instead,
 * and a NULL flag reads as false everywhere.
 */
#include "jixshared/records/cluster_container_config.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

void ClusterContainerConfig::create(db::Tx& tx, std::uint64_t cluster_id) {
    try {
        tx.exec("INSERT INTO cluster_container_configs (cluster_id, images_on_shared) VALUES (?, 1)", cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ClusterContainerConfig::create, unable to execute statement: {}", e.what());
        throw Error("Failed to create cluster container config");
    }
}

ClusterContainerConfig ClusterContainerConfig::get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query("SELECT images_on_shared FROM cluster_container_configs WHERE cluster_id=?", cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterContainerConfig::get_by_cluster_id failed: {}", e.what());
        throw Error("Failed to load cluster container config");
    }
    // Zero rows (no such cluster) and duplicate rows both end up here.
    if (rows.size() != 1) throw Error("Unknown cluster (container config not found)");
    return ClusterContainerConfig{.images_on_shared = rows.front().get_bool(0).value_or(false)};
}

bool ClusterContainerConfig::get_images_on_shared_by_cluster_uuid(db::Tx& tx, std::string_view cluster_uuid) {
    try {
        const auto row = tx.query_first(
            "SELECT ccc.images_on_shared FROM cluster_container_configs ccc JOIN clusters c ON ccc.cluster_id = "
            "c.cluster_id WHERE c.cluster_uuid=?",
            cluster_uuid);
        // query_first gives no row for an unknown UUID, so the result is false rather than an
        // error.
        return row && row->get_bool(0).value_or(false);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterContainerConfig::get_images_on_shared_by_cluster_uuid failed: {}", e.what());
        throw Error("Failed to load images on shared");
    }
}

std::unordered_map<std::uint64_t, bool> ClusterContainerConfig::get_images_on_shared_by_scope(db::Tx& tx,
                                                                                              ClusterScope scope) {
    std::vector<db::Row> rows;
    try {
        // Any scope not By::project is read as an entity scope, which reaches the clusters through
        // their projects' entity_id.
        rows =
            scope.by == ClusterScope::By::project
                ? tx.query(
                      "SELECT ccc.cluster_id, ccc.images_on_shared FROM cluster_container_configs ccc JOIN clusters c "
                      "ON ccc.cluster_id = c.cluster_id WHERE c.project_id = ?",
                      scope.id)
                : tx.query(
                      "SELECT ccc.cluster_id, ccc.images_on_shared FROM cluster_container_configs ccc JOIN clusters c "
                      "ON ccc.cluster_id = c.cluster_id JOIN projects p ON c.project_id = p.project_id WHERE "
                      "p.entity_id = ?",
                      scope.id);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterContainerConfig::get_images_on_shared_by_scope failed: {}", e.what());
        throw Error("Failed to load images on shared");
    }
    std::unordered_map<std::uint64_t, bool> flags;
    flags.reserve(rows.size());
    // A NULL cluster_id lands under key 0. On a repeated id, emplace keeps the first flag and
    // ignores the later one.
    for (const auto& row : rows) flags.emplace(row.get_u64(0).value_or(0), row.get_bool(1).value_or(false));
    return flags;
}

void ClusterContainerConfig::set_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id, bool images_on_shared) {
    try {
        // An UPDATE that matches no row raises no DbError, so a cluster without a row returns
        // normally.
        tx.exec("UPDATE cluster_container_configs SET images_on_shared = ? WHERE cluster_id = ?", images_on_shared,
                cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterContainerConfig::set_by_cluster_id failed: {}", e.what());
        throw Error("Failed to update cluster container config");
    }
}

nlohmann::json ClusterContainerConfig::to_json() const {
    return {{"images_on_shared", images_on_shared}};
}

}  // namespace jix
