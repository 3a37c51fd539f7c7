/*
 * Reads, writes and serialises the one desktop_config row a workload may have. get_by_workload_id
 * turns that row into a DesktopConfig, upsert writes one back with a single insert-or-update
 * statement keyed on workload_id, and to_json renders the struct for the browser. A database error
 * is written to the task log with the driver's text and passed on as an Error carrying a fixed
 * message.
 */
#include "jixshared/records/desktop_config.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::optional<DesktopConfig> DesktopConfig::get_by_workload_id(db::Tx& tx, std::uint64_t workload_id) {
    try {
        const auto row = tx.query_first(
            "SELECT workload_id, username, vm_image, cpu, memory_gb FROM desktop_config WHERE workload_id = ?",
            workload_id);
        // No matching row is not an error: the caller gets nullopt, while a failed query throws.
        if (!row) return std::nullopt;
        // Columns are decoded by position in the SELECT order; a NULL column reads as 0 or empty
        // text.
        return DesktopConfig{
            .workload_id = row->get_u64(0).value_or(0),
            .username = row->get_string(1).value_or(""),
            .vm_image = row->get_string(2).value_or(""),
            .cpu = static_cast<std::uint8_t>(row->get_u64(3).value_or(0)),
            .memory_gb = static_cast<std::uint16_t>(row->get_u64(4).value_or(0)),
        };
    } catch (const Error& e) {
        JIX_LOG("Could not DesktopConfig::get_by_workload_id, query failed: {}", e.what());
        throw Error("Failed to get desktop config");
    }
}

void DesktopConfig::upsert(db::Tx& tx, const DesktopConfig& config) {
    try {
        // The workload_id is never rewritten: on a duplicate key only the four value columns take
        // the new values.
        tx.exec(
            "INSERT INTO desktop_config (workload_id, username, vm_image, cpu, memory_gb) VALUES (?, ?, ?, ?, ?) ON "
            "DUPLICATE KEY UPDATE username = VALUES(username), vm_image = VALUES(vm_image), cpu = VALUES(cpu), "
            "memory_gb = VALUES(memory_gb)",
            config.workload_id, config.username, config.vm_image, config.cpu, config.memory_gb);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not DesktopConfig::upsert, unable to execute statement: {}", e.what());
        throw Error("Failed to upsert desktop config");
    }
}

nlohmann::json DesktopConfig::to_json() const {
    // cpu is a std::uint8_t but nlohmann::json stores it as an unsigned number, not a character.
    return {
        {"workload_id", workload_id}, {"username", username}, {"vm_image", vm_image}, {"cpu", cpu},
        {"memory_gb", memory_gb},
    };
}

}  // namespace jix
