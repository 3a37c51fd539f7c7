#include "jixshared/records/entity_metrics_logs_retention.hpp"

#include <optional>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

namespace {

// The entity's row as committed when the statement begins, or nullopt.
std::optional<EntityMetricsLogsRetention> read_row(db::Tx& tx, std::uint64_t entity_id) {
    try {
        const auto row = tx.query_first(
            "SELECT phase1_days, phase2_days, delete_logs_after_days, delete_metrics_after_days FROM "
            "entity_log_handling WHERE entity_id = ?",
            entity_id);
        if (!row) return std::nullopt;
        // A negative number of days, stored by hand, fails here.
        return EntityMetricsLogsRetention{
            .phase1_days = row->get_u64(0).value_or(0),
            .phase2_days = row->get_u64(1).value_or(0),
            .delete_logs_after_days = row->get_u64(2).value_or(0),
            .delete_metrics_after_days = row->get_u64(3).value_or(0),
        };
    } catch (const Error& e) {
        JIX_LOG("EntityMetricsLogsRetention::get_by_entity_id query failed entity_id={}: {}", entity_id, e.what());
        throw Error("Failed to load retention config");
    }
}

// Inserts the entity's row; with `unless_present`, only where it has none. Returns the rows inserted.
std::uint64_t insert_retention_row(db::Tx& tx, std::uint64_t entity_id, const EntityMetricsLogsRetention& settings,
                                   bool unless_present) {
    constexpr std::string_view INSERT =
        "INSERT INTO entity_log_handling (entity_id, phase1_days, phase2_days, delete_logs_after_days, "
        "delete_metrics_after_days) VALUES (?, ?, ?, ?, ?)";
    constexpr std::string_view INSERT_UNLESS_PRESENT =
        "INSERT INTO entity_log_handling (entity_id, phase1_days, phase2_days, delete_logs_after_days, "
        "delete_metrics_after_days) VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE entity_id = entity_id";
    try {
        return tx.exec(unless_present ? INSERT_UNLESS_PRESENT : INSERT, entity_id, settings.phase1_days,
                       settings.phase2_days, settings.delete_logs_after_days, settings.delete_metrics_after_days);
    } catch (const db::DbError& e) {
        JIX_LOG("EntityMetricsLogsRetention::store_as_new failed entity_id={}: {}", entity_id, e.what());
        throw Error("Failed to initialize retention defaults");
    }
}

}  // namespace

EntityMetricsLogsRetention EntityMetricsLogsRetention::get_by_entity_id(db::Tx& tx, std::uint64_t entity_id) {
    if (auto settings = read_row(tx, entity_id)) return *settings;
    JIX_LOG("EntityMetricsLogsRetention::get_by_entity_id no row found entity_id={} \u2014 inserting defaults",
            entity_id);
    // Another request may have stored the row since the read: the defaults go in only where there is still no row.
    // A row found instead is locked by that insert, so the read after it sees the row as it stays.
    const EntityMetricsLogsRetention defaults;
    if (insert_retention_row(tx, entity_id, defaults, true) != 0) return defaults;
    if (auto settings = read_row(tx, entity_id)) return *settings;
    JIX_LOG("EntityMetricsLogsRetention::get_by_entity_id row gone entity_id={}", entity_id);
    throw Error("Failed to load retention config");
}

void EntityMetricsLogsRetention::store_as_new(db::Tx& tx, std::uint64_t entity_id,
                                              const EntityMetricsLogsRetention& settings) {
    insert_retention_row(tx, entity_id, settings, false);
}

void EntityMetricsLogsRetention::set_by_entity_id(db::Tx& tx, std::uint64_t entity_id,
                                                  const EntityMetricsLogsRetention& settings) {
    try {
        // One statement for both cases: an entity that never read its settings has no row yet, and an UPDATE
        // alone would report success while storing nothing.
        tx.exec(
            "INSERT INTO entity_log_handling (entity_id, phase1_days, phase2_days, delete_logs_after_days, "
            "delete_metrics_after_days) VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE phase1_days = "
            "VALUES(phase1_days), phase2_days = VALUES(phase2_days), delete_logs_after_days = "
            "VALUES(delete_logs_after_days), delete_metrics_after_days = VALUES(delete_metrics_after_days)",
            entity_id, settings.phase1_days, settings.phase2_days, settings.delete_logs_after_days,
            settings.delete_metrics_after_days);
    } catch (const db::DbError& e) {
        JIX_LOG("EntityMetricsLogsRetention::set_by_entity_id update failed entity_id={}: {}", entity_id, e.what());
        throw Error("Failed to update retention config");
    }
}

}  // namespace jix
