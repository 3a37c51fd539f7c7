/*
 * Wraps three statements on the plan table, each run in the caller's transaction: an insert that
 * reports the new key, a listing per version, and a delete by version and bit. On a database
 * failure each writes one task-log line with the driver's message and rethrows an Error with a
 * fixed text, so that message stays in the log. create and the listing share the text "DB Error";
 * the delete has its own.
 */
#include "jixshared/records/version_tag_change_schedule.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::int64_t ScheduledVersionTagChange::create(db::Tx& tx, std::uint64_t unit_version_id, std::uint64_t bit_value,
                                               std::int64_t schedule_tstamp) {
    try {
        tx.exec(
            "INSERT INTO version_tag_change_schedule (unit_version_id, bit_value, schedule_tstamp) VALUES (?, ?, ?)",
            unit_version_id, bit_value, schedule_tstamp);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not ScheduledVersionTagChange::create, failed to insert record: {}", e.what());
        throw Error("DB Error");
    }
    // Read right after the insert in the same transaction, so it is the key of the row just
    // stored. A 0 means no generated key was reported, and the call counts it as a failure.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        JIX_LOG("Could not ScheduledVersionTagChange::create, failed to get insert_id");
        throw Error("DB Error");
    }
    // Returned signed, the type version_tag_change_schedule_id has in the struct.
    return static_cast<std::int64_t>(id);
}

std::vector<ScheduledVersionTagChange> ScheduledVersionTagChange::get_by_unit_version(db::Tx& tx,
                                                                                      std::uint64_t unit_version_id) {
    std::vector<db::Row> rows;
    try {
        // ORDER BY schedule_tstamp puts the earliest plan first. Plans with equal timestamps come
        // back in no fixed order.
        rows = tx.query(
            "SELECT version_tag_change_schedule_id, unit_version_id, bit_value, schedule_tstamp FROM "
            "version_tag_change_schedule WHERE unit_version_id = ? ORDER BY schedule_tstamp ASC",
            unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("ScheduledVersionTagChange::get_by_unit_version failed for unit_version_id {}: {}", unit_version_id,
                e.what());
        throw Error("DB Error");
    }
    std::vector<ScheduledVersionTagChange> plans;
    plans.reserve(rows.size());
    for (const auto& row : rows) {
        // Every column is read as signed 64-bit, so the unsigned ids and bit passed in come back
        // as int64. A NULL column becomes 0 rather than an error.
        plans.push_back(ScheduledVersionTagChange{.version_tag_change_schedule_id = row.get_i64(0).value_or(0),
                                                  .unit_version_id = row.get_i64(1).value_or(0),
                                                  .bit_value = row.get_i64(2).value_or(0),
                                                  .schedule_tstamp = row.get_i64(3).value_or(0)});
    }
    return plans;
}

void ScheduledVersionTagChange::delete_by_unit_version_and_bit_value(db::Tx& tx, std::uint64_t unit_version_id,
                                                                     std::uint64_t bit_value) {
    try {
        // Removes every matching row. When none matches, the statement still succeeds and nothing
        // is reported.
        tx.exec("DELETE FROM version_tag_change_schedule WHERE unit_version_id = ? AND bit_value = ?", unit_version_id,
                bit_value);
    } catch (const db::DbError& e) {
        JIX_LOG(
            "Could not ScheduledVersionTagChange::delete_by_unit_version_and_bit_value, unable to execute "
            "statement: {}",
            e.what());
        throw Error("Failed to delete scheduled version tag change");
    }
}

}  // namespace jix
