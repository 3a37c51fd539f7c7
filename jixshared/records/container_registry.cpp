/*
 * Reads and writes rows of `container_registries`. Every lookup that builds a full record selects
 * the same nine columns in field order, and registry_of maps one such row to the record, so any
 * change to those SELECT lists must be mirrored there. Lookups by UUID demand exactly one row and
 * throw otherwise. store_as_new inserts a row, store rewrites the editable columns by id, and
 * deactivate and activate flip is_active within the record's project.
 */
#include "jixshared/records/container_registry.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// A registry from a row of the lookups' columns, which follow the record's field order.
ContainerRegistry registry_of(const db::Row& row) {
    // The column indexes follow the SELECT order: 0 name, 1 id, 2 uuid, 3 url, 4 project, 5 user,
    // 6 passwd, 7 method, 8 active. A NULL column reads as "", 0 or false.
    return ContainerRegistry{
        .container_registry_name = row.get_string(0).value_or(""),
        .container_registry_id = row.get_u64(1).value_or(0),
        .container_registry_uuid = row.get_string(2).value_or(""),
        .url = row.get_string(3).value_or(""),
        .project_id = row.get_u64(4).value_or(0),
        .user = row.get_string(5).value_or(""),
        .passwd = row.get_string(6).value_or(""),
        .method = row.get_string(7).value_or(""),
        .is_active = row.get_bool(8).value_or(false),
    };
}

}  // namespace

std::vector<ContainerRegistry> ContainerRegistry::get_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        // `is_active=1` hides deactivated registries, so an inactive one can only be found through
        // get_by_uuid_any_state or get_uuid_by_id.
        rows = tx.query(
            "SELECT container_registry_name, container_registry_id, container_registry_uuid, url, project_id, user, "
            "passwd, method, is_active FROM container_registries WHERE project_id=? AND is_active=1",
            project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to get container registries");
    }
    std::vector<ContainerRegistry> registries;
    registries.reserve(rows.size());
    // The vector is reserved up front because the row count is already known.
    for (const auto& row : rows) registries.push_back(registry_of(row));
    return registries;
}

ContainerRegistry ContainerRegistry::get_by_container_registry_uuid(db::Tx& tx,
                                                                    std::string_view container_registry_uuid,
                                                                    std::uint64_t project_id, bool lock) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT container_registry_name, container_registry_id, container_registry_uuid, url, project_id, user, "
            "passwd, method, is_active FROM container_registries WHERE container_registry_uuid=? AND project_id=? AND "
            "is_active=1",
            container_registry_uuid, project_id);
        // The UUID has no index: the row found is read again by its key, which locks that row only.
        if (lock && rows.size() == 1) {
            // The re-read is keyed by the id at index 1 of the first row and repeats the project
            // and active filters. A registry deactivated between the two reads therefore yields
            // zero rows and ends in the not-found error below.
            rows = tx.query(
                "SELECT container_registry_name, container_registry_id, container_registry_uuid, url, project_id, "
                "user, passwd, method, is_active FROM container_registries WHERE container_registry_id=? AND "
                "project_id=? AND is_active=1 FOR UPDATE",
                rows.front().get_u64(1).value_or(0), project_id);
        }
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to get container registry");
    }
    // Zero rows, and also two or more rows sharing a UUID in the project, throw the same message
    // as a database failure.
    if (rows.size() != 1) {
        JIX_LOG("No such registry: {}", container_registry_uuid);
        throw Error("Failed to get container registry");
    }
    return registry_of(rows.front());
}

ContainerRegistry ContainerRegistry::get_by_uuid_any_state(db::Tx& tx, std::string_view container_registry_uuid,
                                                           std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        // This is the same query as the active lookup but without the is_active filter, so an
        // inactive row is returned with is_active false.
        rows = tx.query(
            "SELECT container_registry_name, container_registry_id, container_registry_uuid, url, project_id, user, "
            "passwd, method, is_active FROM container_registries WHERE container_registry_uuid=? AND project_id=?",
            container_registry_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to get container registry");
    }
    if (rows.size() != 1) {
        JIX_LOG("No such registry: {}", container_registry_uuid);
        throw Error("Failed to get container registry");
    }
    return registry_of(rows.front());
}

std::optional<std::string> ContainerRegistry::get_uuid_by_id(db::Tx& tx, std::uint64_t container_registry_id) {
    try {
        const auto row =
            tx.query_first("SELECT container_registry_uuid FROM container_registries WHERE container_registry_id=?",
                           container_registry_id);
        if (!row) return std::nullopt;
        // A row with a NULL UUID gives "" rather than nullopt. nullopt means only that no row has
        // this id.
        return row->get_string(0).value_or("");
    } catch (const db::DbError& e) {
        JIX_LOG("ContainerRegistry::get_uuid_by_id: failed to load registry uuid for id {}: {}", container_registry_id,
                e.what());
        throw Error("Failed to get container registry");
    }
}

// container_registry_id is not bound; the row's id is set by the database, and the record keeps 0.
void ContainerRegistry::store_as_new(db::Tx& tx) const {
    try {
        tx.exec(
            "INSERT INTO container_registries (container_registry_name, container_registry_uuid, url, user, passwd, "
            "method, project_id, is_active) VALUES (?,?,?,?,?,?,?,?)",
            container_registry_name, container_registry_uuid, url, user, passwd, method, project_id, is_active);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to store new container registry");
    }
}

void ContainerRegistry::store(db::Tx& tx) const {
    try {
        // Unlike deactivate and activate, the WHERE clause uses the id alone with no project
        // filter. The record must therefore come from a project-scoped lookup before it is stored.
        // An id matching no row changes nothing and raises no error.
        tx.exec(
            "UPDATE container_registries SET container_registry_name=?, url=?, user=?, passwd=?, method=? WHERE "
            "container_registry_id=?",
            container_registry_name, url, user, passwd, method, container_registry_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to store container registry");
    }
}

void ContainerRegistry::deactivate(db::Tx& tx) const {
    try {
        // Scoping by id and project means a record carrying a foreign id cannot touch another
        // project's row.
        tx.exec("UPDATE container_registries SET is_active=0 WHERE container_registry_id=? AND project_id=?",
                container_registry_id, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute deactivation: {}", e.what());
        throw Error("Failed to deactivate container registry");
    }
}

void ContainerRegistry::activate(db::Tx& tx) const {
    try {
        // Same scoping as deactivate. Activating an already active row succeeds without an error.
        tx.exec("UPDATE container_registries SET is_active=1 WHERE container_registry_id=? AND project_id=?",
                container_registry_id, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute reactivation: {}", e.what());
        throw Error("Failed to activate container registry");
    }
}

nlohmann::json ContainerRegistry::to_json() const {
    // container_registry_id and project_id are left out; the password is sent as stored.
    return {
        {"container_registry_name", container_registry_name},
        {"container_registry_uuid", container_registry_uuid},
        {"url", url},
        {"user", user},
        {"passwd", passwd},
        {"method", method},
        {"is_active", is_active},
    };
}

}  // namespace jix
