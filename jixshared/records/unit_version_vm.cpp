/*
 * Reads and writes the single unit_version_vm row of a version. Both writers first read the image
 * the row holds now through stored_image and derive upgrade_strategy from it with
 * upgrade_strategy_for. They set that value in the record before running their INSERT or UPDATE,
 * so the record carries the recomputed strategy even when the write then throws. Database failures
 * of the reads and writes become the module's Error after one task-log line.
 */
#include "jixshared/records/unit_version_vm.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// The image the version's row holds now, nullopt without a row.
std::optional<std::string> stored_image(db::Tx& tx, std::uint64_t unit_version_id) {
    // A row whose image is NULL reads as an empty image, so any non-empty new image then counts as
    // a change.
    const auto row = tx.query_first("SELECT image FROM unit_version_vm WHERE unit_version_id = ?", unit_version_id);
    if (!row) return std::nullopt;
    return row->get_string(0).value_or("");
}

std::uint8_t upgrade_strategy_for(const std::optional<std::string>& old_image, const std::string& new_image) {
    // No row gives 0; a row gives 1 only for a different text. Example: stored "app:1" and new
    // "app:2" gives 1, while stored "app:2" and new "app:2" gives 0.
    return old_image && *old_image != new_image ? 1 : 0;
}

}  // namespace

std::optional<UnitVersionVM> UnitVersionVM::get_by_unit_version_id(db::Tx& tx, std::uint64_t unit_version_id,
                                                                   db::Read read) {
    std::optional<db::Row> row;
    try {
        // The lock clause for `read` is appended to the statement. Columns come back as image,
        // memory_gb, vcpus, upgrade_strategy, sha256sum, and the indices below follow that order.
        row = tx.query_first(std::string("SELECT image, memory_gb, vcpus, upgrade_strategy, sha256sum FROM "
                                         "unit_version_vm WHERE unit_version_id = ?") +
                                 std::string(db::lock_clause(read)),
                             unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionVM::get_by_unit_version_id failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to get Unit Version VM");
    }
    if (!row) return std::nullopt;
    // NULL numbers read as 0 and a NULL image as empty; upgrade_strategy keeps only the low 8 bits
    // of the stored number.
    return UnitVersionVM{
        .image = row->get_string(0).value_or(""),
        .sha256sum = row->get_string(4),
        .memory_gb = row->get_u64(1).value_or(0),
        .vcpus = row->get_u64(2).value_or(0),
        .upgrade_strategy = static_cast<std::uint8_t>(row->get_u64(3).value_or(0)),
    };
}

void UnitVersionVM::store(db::Tx& tx, std::uint64_t unit_version_id) {
    std::optional<std::string> old_image;
    try {
        old_image = stored_image(tx, unit_version_id);
    } catch (const db::DbError& e) {
        // Only the strategy depends on the old image: go on as if there were none.
        JIX_LOG("UnitVersionVM::store could not check existing image for unit_version_id {}: {}", unit_version_id,
                e.what());
    }
    upgrade_strategy = upgrade_strategy_for(old_image, image);
    try {
        tx.exec(
            "INSERT INTO unit_version_vm ( unit_version_id, image, memory_gb, vcpus, upgrade_strategy, sha256sum ) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            unit_version_id, image, memory_gb, vcpus, upgrade_strategy, sha256sum);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionVM::store insert failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to store Unit Version VM");
    }
}

void UnitVersionVM::update(db::Tx& tx, std::uint64_t unit_version_id) {
    std::optional<std::string> old_image;
    try {
        old_image = stored_image(tx, unit_version_id);
    } catch (const db::DbError&) {
        // As in store, without a line of its own: the UPDATE below meets the same database and reports.
    }
    // When the read above failed, old_image is still nullopt, so the strategy falls to 0 whatever
    // the stored image was.
    upgrade_strategy = upgrade_strategy_for(old_image, image);
    try {
        tx.exec(
            "UPDATE unit_version_vm SET image = ?, memory_gb = ?, vcpus = ?, upgrade_strategy = ?, sha256sum = ? "
            "WHERE unit_version_id = ?",
            image, memory_gb, vcpus, upgrade_strategy, sha256sum, unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionVM::update failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to update Unit Version VM");
    }
}

}  // namespace jix
