// How long an entity keeps its nodes' logs and metrics (table `entity_log_handling`, one row per entity): two phase
// lengths and the ages after which logs and metrics are deleted, all in days. The server stores and serves them;
// nothing here acts on them.
#pragma once

#include <cstdint>

#include "jixshared/db/client.hpp"

namespace jix {

struct EntityMetricsLogsRetention {
    std::uint64_t phase1_days = 8;
    std::uint64_t phase2_days = 35;
    std::uint64_t delete_logs_after_days = 400;
    std::uint64_t delete_metrics_after_days = 400;

    bool operator==(const EntityMetricsLogsRetention&) const = default;

    // The entity's settings. An entity without a row gets the defaults (the member initialisers above) stored and
    // returned; of concurrent first reads one stores them and the others read that row. Throws "Failed to load
    // retention config" when the read fails, "Failed to initialize retention defaults" when the defaults cannot be
    // stored (one task-log line each).
    static EntityMetricsLogsRetention get_by_entity_id(db::Tx& tx, std::uint64_t entity_id);
    // Inserts the entity's row. Throws "Failed to initialize retention defaults" (one task-log line) when the
    // database refuses (a row that exists included).
    static void store_as_new(db::Tx& tx, std::uint64_t entity_id, const EntityMetricsLogsRetention& settings);
    // Replaces the entity's settings, inserting its row when it has none. Values are not checked here (see
    // EntityRetentionHandlers::validate). Throws "Failed to update retention config" (one task-log line) when the
    // database refuses, also for a value its 32-bit columns cannot hold.
    static void set_by_entity_id(db::Tx& tx, std::uint64_t entity_id, const EntityMetricsLogsRetention& settings);
};

}  // namespace jix
