/*
 * Reads, inserts and rewrites the single command row of a version in `unit_version_cmds`. Each
 * call runs one statement in the caller's transaction, and UnitVersion calls these from
 * load_details, store_as_new and update_in_place.
 */
#include "jixshared/records/unit_version_cmd.hpp"

#include <vector>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::optional<UnitVersionCmd> UnitVersionCmd::get_by_unit_version_id(db::Tx& tx, std::uint64_t unit_version_id,
                                                                     db::Read read) {
    std::vector<db::Row> rows;
    try {
        // Unlike the container reader, this fetches every matching row so that it can log an
        // unexpected duplicate, then uses only the first one.
        rows = tx.query(std::string("SELECT cmd FROM unit_version_cmds WHERE unit_version_id = ?") +
                            std::string(db::lock_clause(read)),
                        unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionCmd::get_by_unit_version_id failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to get Unit Version Cmd");
    }
    if (rows.empty()) {
        JIX_LOG("UnitVersionCmd::get_by_unit_version_id found no records for unit_version_id {}", unit_version_id);
        return std::nullopt;
    }
    if (rows.size() > 1) {
        JIX_LOG("UnitVersionCmd::get_by_unit_version_id found {} rows for unit_version_id {}, expected 0 or 1",
                rows.size(), unit_version_id);
    }
    // A NULL command reads as the empty string, not as nullopt.
    return UnitVersionCmd{.cmd = rows.front().get_string(0).value_or("")};
}

void UnitVersionCmd::store(db::Tx& tx, std::uint64_t unit_version_id) const {
    try {
        tx.exec("INSERT INTO unit_version_cmds (unit_version_id, cmd) VALUES (?, ?)", unit_version_id, cmd);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionCmd::store failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to store Unit Version Cmd");
    }
}

void UnitVersionCmd::update(db::Tx& tx, std::uint64_t unit_version_id) const {
    try {
        // Nothing checks how many rows changed, so a version with no command row passes silently.
        tx.exec("UPDATE unit_version_cmds SET cmd = ? WHERE unit_version_id = ?", cmd, unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersionCmd::update failed for unit_version_id {}: {}", unit_version_id, e.what());
        throw Error("Failed to update Unit Version Cmd");
    }
}

}  // namespace jix
