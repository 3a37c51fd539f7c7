/*
 * Reads and writes the metric_accumulators rows that hold a node's level per metric type and since
 * when it has been green, yellow or red. Rows are read into a MetricAccumulator through from_row,
 * which turns the stored state number and the three stored times back into a level and optional
 * times. A plain read comes first in each lookup, and only the row it found is then locked by its
 * key. lock_or_create inserts a missing row before it takes a locking read, and keeps only the
 * lowest-id row of the node and type. store updates first and inserts only when a locked check
 * finds no row. Every database failure is logged once and rethrown as an Error with a fixed
 * message.
 */
#include "jixshared/records/node_metric_accumulator.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

namespace {

// Stored 1 is Warning and 2 is Critical; 0, a NULL read as 0, and any other number are all Normal.
MetricLevel level_of(std::int64_t stored) {
    switch (stored) {
        case 1:
            return MetricLevel::Warning;
        case 2:
            return MetricLevel::Critical;
        default:
            return MetricLevel::Normal;
    }
}

// A stored time of 0 means "not in that condition".
std::optional<std::int64_t> time_of(const db::Row& row, std::size_t column) {
    // A NULL column also reads as 0 here, so NULL and 0 both come back as absent.
    const auto value = row.get_i64(column).value_or(0);
    return value == 0 ? std::nullopt : std::optional(value);
}

// `first` is the column of state, and the three times follow it: a row that starts with the id
// passes 1, giving state at 1 and tG, tY, tR at 2, 3, 4.
MetricAccumulator from_row(const db::Row& row, std::size_t first, std::uint64_t node_id, std::uint8_t metric_type) {
    return MetricAccumulator{.node_id = node_id,
                             .metric_type = metric_type,
                             .state = level_of(row.get_i64(first).value_or(0)),
                             .t_green = time_of(row, first + 1),
                             .t_yellow = time_of(row, first + 2),
                             .t_red = time_of(row, first + 3)};
}

}  // namespace

// Normal, and any value outside the enum, leaves the switch and shares the final return.
const char* metric_level_name(MetricLevel level) noexcept {
    switch (level) {
        case MetricLevel::Warning:
            return "Warning";
        case MetricLevel::Critical:
            return "Critical";
        case MetricLevel::Normal:
            break;
    }
    return "Normal";
}

std::optional<MetricAccumulator> MetricAccumulator::get_by_node_id_and_metric_type(db::Tx& tx, std::uint64_t node_id,
                                                                                   std::uint8_t metric_type,
                                                                                   bool lock) {
    try {
        const auto seen = tx.query_first(
            "SELECT metric_accumulators_id, state, tG, tY, tR FROM metric_accumulators WHERE node_id=? AND "
            "metric_type=?",
            node_id, metric_type);
        // Without a lock the unlocked snapshot is the answer; its columns start at 1 because
        // column 0 is the id.
        if (!lock) return seen ? std::optional(from_row(*seen, 1, node_id, metric_type)) : std::nullopt;
        // The plain read takes no lock: another request of the node may have changed (or created) the row since. A row
        // that existed then is locked by its key, which locks nothing else; only a row missing then needs the indexed
        // locking read.
        if (seen) {
            const auto current = tx.query_first(
                "SELECT state, tG, tY, tR FROM metric_accumulators WHERE metric_accumulators_id=? FOR UPDATE",
                seen->get_u64(0).value_or(0));
            // A row deleted between the two reads gives no result here, so the lookup goes on to
            // the indexed locking read.
            if (current) return from_row(*current, 0, node_id, metric_type);
        }
        const auto current = tx.query_first(
            "SELECT state, tG, tY, tR FROM metric_accumulators WHERE node_id=? AND metric_type=? LIMIT 1 FOR UPDATE",
            node_id, metric_type);
        // Still nullopt when no row matches the locking read either.
        return current ? std::optional(from_row(*current, 0, node_id, metric_type)) : std::nullopt;
    } catch (const db::DbError& e) {
        JIX_LOG("MetricAccumulator::get_by_node_id_and_metric_type failed: {}", e.what());
        throw Error("Failed to read metric accumulator");
    }
}

MetricAccumulator MetricAccumulator::lock_or_create(db::Tx& tx, std::uint64_t node_id, std::uint8_t metric_type) {
    std::optional<std::uint64_t> seen_id;
    try {
        const auto seen =
            tx.query_first("SELECT metric_accumulators_id FROM metric_accumulators WHERE node_id=? AND metric_type=?",
                           node_id, metric_type);
        // The id is kept outside the try so the insert path below can tell that no row was seen.
        if (seen) seen_id = seen->get_u64(0).value_or(0);
        if (seen_id) {
            // Locked by its key, which locks nothing else.
            const auto current = tx.query_first(
                "SELECT state, tG, tY, tR FROM metric_accumulators WHERE metric_accumulators_id=? FOR UPDATE",
                *seen_id);
            // A row found unlocked but gone by the time of the locking read falls through to the
            // insert, like a missing one.
            if (current) return from_row(*current, 0, node_id, metric_type);
        }
    } catch (const db::DbError& e) {
        JIX_LOG("MetricAccumulator::lock_or_create failed: {}", e.what());
        throw Error("Failed to read metric accumulator");
    }
    // Default members: Normal with no times, which is what a node's first evaluation starts from.
    const MetricAccumulator fresh{.node_id = node_id, .metric_type = metric_type};
    fresh.store_as_new(tx);
    // The id of the row this transaction just inserted, used below to tell it apart from a row of
    // another request.
    const std::uint64_t mine = tx.last_insert_id();
    try {
        // Locks every row of the node and type, lowest id first, so the oldest row decides which
        // one is the accumulator.
        const auto current = tx.query(
            "SELECT metric_accumulators_id, state, tG, tY, tR FROM metric_accumulators WHERE node_id=? AND "
            "metric_type=? ORDER BY metric_accumulators_id FOR UPDATE",
            node_id, metric_type);
        // Example: this request inserted id 9 and the first locked row is 9, so the new row stays
        // and fresh is returned; an empty result also returns fresh.
        if (current.empty() || current.front().get_u64(0).value_or(0) == mine) return fresh;
        // Example: an earlier request committed id 7 after the plain look-up and this request
        // inserted 9; the first row is 7, so 9 is deleted and 7's values are returned.
        tx.exec("DELETE FROM metric_accumulators WHERE metric_accumulators_id=?", mine);
        return from_row(current.front(), 1, node_id, metric_type);
    } catch (const db::DbError& e) {
        JIX_LOG("MetricAccumulator::lock_or_create failed: {}", e.what());
        throw Error("Failed to read metric accumulator");
    }
}

void MetricAccumulator::store_as_new(db::Tx& tx) const {
    try {
        // The state is written as its number and absent times as 0, which time_of reads back as
        // absent.
        tx.exec("INSERT INTO metric_accumulators ( node_id, metric_type, state, tG, tY, tR ) VALUES (?, ?, ?, ?, ?, ?)",
                node_id, metric_type, static_cast<int>(state), t_green.value_or(0), t_yellow.value_or(0),
                t_red.value_or(0));
    } catch (const db::DbError& e) {
        JIX_LOG("MetricAccumulator::store_as_new failed: {}", e.what());
        throw Error("Failed to create metric accumulator");
    }
}

void MetricAccumulator::store(db::Tx& tx) const {
    bool exists = false;
    try {
        // A count of 0 can mean that no row exists or that the row already held these values, so
        // the locked check below tells the two cases apart.
        const auto changed =
            tx.exec("UPDATE metric_accumulators SET state=?, tG=?, tY=?, tR=? WHERE node_id=? AND metric_type=?",
                    static_cast<int>(state), t_green.value_or(0), t_yellow.value_or(0), t_red.value_or(0), node_id,
                    metric_type);
        // The server counts changed rows: a store of the values already held reports 0 for a row that exists. The
        // check reads the row with a lock, which waits for a row that another request is making, so that row is not
        // inserted a second time.
        exists =
            changed > 0 ||
            tx.query_first("SELECT 1 FROM metric_accumulators WHERE node_id=? AND metric_type=? LIMIT 1 FOR UPDATE",
                           node_id, metric_type)
                .has_value();
    } catch (const db::DbError& e) {
        JIX_LOG("MetricAccumulator::store update failed: {}", e.what());
        throw Error("Failed to update metric accumulator");
    }
    // The insert runs outside the try, so its own "Failed to create metric accumulator" error
    // passes through unchanged.
    if (!exists) store_as_new(tx);
}

}  // namespace jix
