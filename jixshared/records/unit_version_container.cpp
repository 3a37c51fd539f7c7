/*
 * Reads, inserts and rewrites the single container row of a version in `unit_version_containers`,
 * one statement per call in the caller's transaction. The reader maps NULL columns to defaults or
 * to nullopt, and the two writers send all five detail columns every time.
 */
#include "jixshared/records/unit_version_container.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::optional<UnitVersionContainer> UnitVersionContainer::get_by_unit_version_id(db::Tx& tx,
                                                                                 std::uint64_t unit_version_id,
                                                                                 db::Read read) {
    std::optional<db::Row> row;
    try {
        // query_first takes only the first row; the key on unit_version_id allows at most one.
        row = tx.query_first(std::string("SELECT image, mount_persistent, mount_shared, container_registry_id, "
                                         "provision_mode FROM unit_version_containers WHERE unit_version_id = ?") +
                                 std::string(db::lock_clause(read)),
                             unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionContainer::get_by_unit_version_id failed for unit_version_id {}: {}", unit_version_id,
                e.what());
        throw Error("Failed to get Unit Version Container");
    }
    // No row is not an error: the version simply has no container detail.
    if (!row) return std::nullopt;
    // A NULL image and a NULL registry id read as "" and 0, while NULL mounts stay nullopt so that
    // the "no mount" case survives. provision_mode is narrowed to 8 bits, so a stored 300 would
    // read as 44.
    return UnitVersionContainer{
        .image = row->get_string(0).value_or(""),
        .mount_persistent = row->get_string(1),
        .mount_shared = row->get_string(2),
        .container_registry_id = row->get_u64(3).value_or(0),
        .provision_mode = static_cast<std::uint8_t>(row->get_u64(4).value_or(0)),
    };
}

void UnitVersionContainer::store(db::Tx& tx, std::uint64_t unit_version_id) const {
    try {
        tx.exec(
            "INSERT INTO unit_version_containers ( unit_version_id, image, mount_persistent, mount_shared, "
            "container_registry_id, provision_mode ) VALUES (?, ?, ?, ?, ?, ?)",
            unit_version_id, image, mount_persistent, mount_shared, container_registry_id, provision_mode);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionContainer::store failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to store Unit Version Container");
    }
}

void UnitVersionContainer::update(db::Tx& tx, std::uint64_t unit_version_id) const {
    try {
        // Nothing checks how many rows changed, so an update for a version with no container row
        // succeeds without writing anything.
        tx.exec(
            "UPDATE unit_version_containers SET image = ?, mount_persistent = ?, mount_shared = ?, "
            "container_registry_id = ?, provision_mode = ? WHERE unit_version_id = ?",
            image, mount_persistent, mount_shared, container_registry_id, provision_mode, unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionContainer::update failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to update Unit Version Container");
    }
}

}  // namespace jix
