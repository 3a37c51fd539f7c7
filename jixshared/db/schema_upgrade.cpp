/*
 * Tracks and applies the numbered schema versions in the table schema_upgrades, whose rows carry a
 * version, a description, a start time and an end time that stays NULL until the version's body
 * has finished. create_or_upgrade is the entry point: it creates the table when missing, reads the
 * highest finished version, refuses a database newer than the list, calls execute_upgrade for each
 * later listed version in ascending order and finally ensure_support_tables. execute_upgrade
 * stores the start row, dispatches through BODIES by version number and then writes the end time.
 * Database failures are printed on stdout and rethrown as jix::Error with a short text.
 */
#include "jixshared/db/schema_upgrade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "jixshared/db/schema_versions.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

namespace {

// upgrade_version is UNIQUE, so a second start row for one version fails in store_as_new; a NULL
// end_tstamp marks a started but unfinished version. IF NOT EXISTS leaves an existing table and
// its rows alone.
constexpr std::string_view CREATE_SCHEMA_UPGRADES =
    "CREATE TABLE IF NOT EXISTS schema_upgrades ("
    "upgrade_id INT(11) NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "upgrade_version BIGINT NOT NULL UNIQUE, "
    "description VARCHAR(1024) NOT NULL, "
    "start_tstamp BIGINT NOT NULL, "
    "end_tstamp BIGINT NULL)";

// The schema operations report database failures on standard output (the admin program shows them to the
// operator as they happen) and hand their caller only a short text.
void print_failure(std::string_view prefix, const db::DbError& error) {
    fmt::print(stdout, "{}{}\n", prefix, error.message());
    // Flushed at once so the line is out before the exception thrown next unwinds through the
    // caller.
    std::fflush(stdout);
}

using Body = void (*)(db::Tx&);

// The body of each version, indexed by version number; index 0 is no version.
constexpr std::array<Body, 19> BODIES{
    nullptr,
    schema_upgrade::upgrade_v1,
    schema_upgrade::upgrade_v2,
    schema_upgrade::upgrade_v3,
    schema_upgrade::upgrade_v4,
    schema_upgrade::upgrade_v5,
    schema_upgrade::upgrade_v6,
    schema_upgrade::upgrade_v7,
    schema_upgrade::upgrade_v8,
    schema_upgrade::upgrade_v9,
    schema_upgrade::upgrade_v10,
    schema_upgrade::upgrade_v11,
    schema_upgrade::upgrade_v12,
    schema_upgrade::upgrade_v13,
    schema_upgrade::upgrade_v14,
    schema_upgrade::upgrade_v15,
    schema_upgrade::upgrade_v16,
    schema_upgrade::upgrade_v17,
    schema_upgrade::upgrade_v18,
};

// Runs one of the guard queries: true when a row came back and its count is not 0.
template <class... Params>
bool count_is_positive(db::Tx& tx, std::string_view operation, std::string_view failure, std::string_view sql,
                       const Params&... params) {
    // Only db::DbError is caught and turned into the short failure text; a jix::Error from reading
    // the row passes through unchanged. A NULL count or a missing row counts as 0 and gives false;
    // a count of 1 gives true.
    try {
        const auto row = tx.query_first(sql, params...);
        return row && row->get_u64(0).value_or(0) != 0;
    } catch (const db::DbError& e) {
        print_failure(fmt::format("Could not SchemaUpgrade::{}, unable to execute statement: ", operation), e);
        throw Error(std::string(failure));
    }
}

}  // namespace

// The list must stay ascending and in step with BODIES: create_or_upgrade applies entries in this
// order and execute_upgrade needs BODIES[version] for each, so adding version 19 needs both an
// entry here and a twentieth slot in BODIES.
std::vector<SchemaVersion> SchemaUpgrade::get_upgrade_versions() {
    return {
        {1, "Initial setup"},
        {2, "Added Placement tags table, and related units and nodes columns"},
        {3, "Added log segments table"},
        {4, "Added Local Management Pages (LMP) and Default Cluster Reboot Schedule columns"},
        {5, "Added cluster.last_seen_tstamp and populate version and placement reserved tags"},
        {6, "Added cluster shared storage config columns"},
        {7, "Added UNIQUE constraint to users.email and entities.domain columns"},
        {8, "Modified cluster_ip to nullable"},
        {9, "Added [entity_log_handling] table for log retention configuration"},
        {10, "Added new column nodes.last_seen_tstamp"},
        {11,
         "Added schedule_mode column to cluster_reboot_schedules table and removed unused active column from crs "
         "table"},
        {12, "Added index to node_metrics table"},
        {13, "Added new column login_landing_project_id"},
        {14, "Added version_tag_change_schedule table"},
        {15, "Changed log_segments.segment_data to LONGBLOB for binary-safe log storage"},
        {16, "Add metric_accumulators table"},
        {17, "Renamed node_specs.cpu_mhz to cpu_max_frequency_mhz and made it nullable"},
        {18, "Added process_locks table for distributed process coordination"},
    };
}

std::uint64_t SchemaUpgrade::get_latest_upgrade_version() {
    std::uint64_t latest = 0;
    for (const auto& entry : get_upgrade_versions()) latest = std::max(latest, entry.version);
    return latest;
}

std::string SchemaUpgrade::get_description(std::uint64_t version) {
    for (auto& entry : get_upgrade_versions()) {
        if (entry.version == version) return std::move(entry.description);
    }
    throw Error(fmt::format("Unknown upgrade version: {}", version));
}

void SchemaUpgrade::validate_version_compatibility(std::uint64_t db_version, std::uint64_t latest) {
    // Equal versions pass, and so does an older database: 15 against 18 returns, 19 against 18
    // throws.
    if (db_version <= latest) return;
    throw Error(
        fmt::format("Database is at version {} but this code only knows about versions up to {}.\n"
                    "This usually means:\n"
                    "- You're running old code against a newer database\n"
                    "- A previous upgrade failed and left the database in an inconsistent state\n"
                    "Please ensure you're running the correct version of the code.",
                    db_version, latest));
}

void SchemaUpgrade::init_table(db::Tx& tx) {
    try {
        tx.exec_drop(CREATE_SCHEMA_UPGRADES);
    } catch (const db::DbError& e) {
        print_failure("Could not SchemaUpgrade::init_table, unable to execute statement: ", e);
        throw Error("Failed to initialize table");
    }
}

void SchemaUpgrade::ensure_schema_upgrades_table_exists(db::Tx& tx) {
    if (table_exists(tx, "schema_upgrades")) return;
    throw Error("Table schema_upgrades does not exist. Initialize the database first with: jixadm setup init-db");
}

std::uint64_t SchemaUpgrade::get_database_version(db::Tx& tx) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT upgrade_version FROM schema_upgrades WHERE end_tstamp IS NOT NULL ORDER BY upgrade_version");
    } catch (const db::DbError& e) {
        print_failure("Could not SchemaUpgrade::get_database_version, unable to execute statement: ", e);
        throw Error("Failed to get database version");
    }
    // The rows come sorted ascending, so the last is the highest finished version: finished 1 to 5
    // with 6 started gives 5. With no finished row the result is 0, and create_or_upgrade then
    // applies every version.
    if (rows.empty()) return 0;
    return rows.back().get_u64(0).value_or(0);
}

bool SchemaUpgrade::table_exists(db::Tx& tx, std::string_view table) {
    // Names reach the server as bound parameters, never spliced into the SQL text.
    return count_is_positive(
        tx, "table_exists", "Failed to check if table exists",
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?", table);
}

bool SchemaUpgrade::column_exists(db::Tx& tx, std::string_view table, std::string_view column) {
    return count_is_positive(tx, "column_exists", "Failed to check if column exists",
                             "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                             "table_name = ? AND column_name = ?",
                             table, column);
}

bool SchemaUpgrade::index_exists(db::Tx& tx, std::string_view table, std::string_view index) {
    return count_is_positive(tx, "index_exists", "Failed to check if index exists",
                             "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                             "table_name = ? AND index_name = ?",
                             table, index);
}

bool SchemaUpgrade::constraint_exists(db::Tx& tx, std::string_view table, std::string_view constraint) {
    return count_is_positive(tx, "constraint_exists", "Failed to check if constraint exists",
                             "SELECT COUNT(*) FROM information_schema.table_constraints WHERE table_schema = "
                             "DATABASE() AND table_name = ? AND constraint_name = ?",
                             table, constraint);
}

bool SchemaUpgrade::column_is_nullable(db::Tx& tx, std::string_view table, std::string_view column) {
    try {
        const auto row = tx.query_first(
            "SELECT IS_NULLABLE FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
            "AND column_name = ?",
            table, column);
        // The server reports 'YES' or 'NO'; a missing column gives no row, and both that and 'NO'
        // give false.
        return row && row->get_string(0) == "YES";
    } catch (const db::DbError& e) {
        print_failure("Could not SchemaUpgrade::column_is_nullable, unable to execute statement: ", e);
        throw Error("Failed to check if column is nullable");
    }
}

bool SchemaUpgrade::column_has_collation(db::Tx& tx, std::string_view table, std::string_view column,
                                         std::string_view collation) {
    try {
        const auto row = tx.query_first(
            "SELECT COLLATION_NAME FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
            "AND column_name = ?",
            table, column);
        // A column without a collation, such as a number, reads as NULL, and the resulting nullopt
        // never equals `collation`. 'utf8mb4_general_ci' against 'utf8mb4_bin' is false, which is
        // what makes a guard run its ALTER.
        return row && row->get_string(0) == collation;
    } catch (const db::DbError& e) {
        print_failure("Could not SchemaUpgrade::column_has_collation, unable to execute statement: ", e);
        throw Error("Failed to check column collation");
    }
}

void SchemaUpgrade::exec_drop(db::Tx& tx, std::string_view sql) {
    try {
        tx.exec_drop(sql);
    } catch (const db::DbError& e) {
        // Unlike print_failure, this also prints the statement, so the operator sees which step of
        // a body failed.
        fmt::print(stdout, "Could not exec_drop: {}\nSQL:\n {}\n", e.message(), sql);
        std::fflush(stdout);
        throw Error("Failed to execute SQL statement");
    }
}

void SchemaUpgrade::store_as_new(db::Tx& tx) {
    std::uint64_t changed = 0;
    try {
        changed = tx.exec(
            "INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) VALUES (?, ?, "
            "?, NULL)",
            upgrade_version, description, start_tstamp);
    } catch (const db::DbError& e) {
        print_failure("Could not SchemaUpgrade::store_as_new, failed to insert record: ", e);
        throw Error("DB Error: Failed to insert new upgrade record.");
    }
    // last_insert_id gives the AUTO_INCREMENT upgrade_id generated by this INSERT; 0 means none
    // was generated.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        // The INSERT itself succeeded, so its outcome is what the line shows.
        fmt::print(stdout,
                   "Could not SchemaUpgrade::store_as_new unable to get upgrade insert_id: Ok({} row(s) changed)\n",
                   changed);
        std::fflush(stdout);
        throw Error("Failed to retrieve upgrade_id after insert");
    }
    // store depends on this id: its UPDATE finds the row by upgrade_id, not by version.
    upgrade_id = id;
}

void SchemaUpgrade::store(db::Tx& tx) const {
    if (!end_tstamp) throw Error("Cannot store: end_tstamp is None");
    try {
        tx.exec("UPDATE schema_upgrades SET end_tstamp = ? WHERE upgrade_id = ?", *end_tstamp, upgrade_id);
    } catch (const db::DbError& e) {
        print_failure("Could not SchemaUpgrade::store, unable to execute statement: ", e);
        throw Error("DB Error: Failed to update upgrade record with end_tstamp.");
    }
}

void SchemaUpgrade::execute_upgrade(db::Tx& tx, std::uint64_t version, std::string_view description) {
    // Taken before the lookup and the insert, so the start time records when this call began.
    const std::int64_t start = now_unix();

    // The lookup's own database error is the caller's error as it is: nothing is printed for it.
    const auto existing =
        tx.query_first("SELECT start_tstamp, end_tstamp FROM schema_upgrades WHERE upgrade_version = ?", version);
    if (existing) {
        // Column 1 is end_tstamp: a value means the version finished earlier and is skipped, so
        // repeated calls for done versions are harmless.
        if (existing->get_i64(1).has_value()) return;
        throw Error(fmt::format("Found unfinished upgrade for version {} started at {}. Manual inspection required.",
                                version, existing->get_i64(0).value_or(0)));
    }

    // The start row is stored before the body runs, so a failing body leaves a row without an end
    // time; if that state is committed, the next run stops at the unfinished-version error above
    // instead of rerunning the body.
    SchemaUpgrade record;
    record.upgrade_version = version;
    record.description = std::string(description);
    record.start_tstamp = start;
    record.store_as_new(tx);

    // The start row stays behind for the caller's rollback: an unknown version is a caller's mistake, not a state
    // of the database.
    if (version >= BODIES.size() || BODIES[version] == nullptr) {
        // BODIES has 19 slots, so 19 and above fail the size test and 0 meets the null slot;
        // version 1 calls upgrade_v1.
        throw Error(fmt::format("Unknown upgrade version: {}", version));
    }
    BODIES[version](tx);

    // The end time is written only after the body returned, in the same transaction.
    record.end_tstamp = now_unix();
    record.store(tx);
}

namespace schema_upgrade {

void create_or_upgrade(db::Tx& tx) {
    // Creating the table first lets a fresh database go on to read version 0.
    if (!SchemaUpgrade::table_exists(tx, "schema_upgrades")) SchemaUpgrade::init_table(tx);
    const std::uint64_t current = SchemaUpgrade::get_database_version(tx);
    // Checked before any body runs, so a database newer than this list is left untouched.
    SchemaUpgrade::validate_version_compatibility(current, SchemaUpgrade::get_latest_upgrade_version());
    for (const auto& entry : SchemaUpgrade::get_upgrade_versions()) {
        // Only versions above the highest finished one are applied, in list order: at 15 this runs
        // 16, 17 and 18. A lower version missing its row is not revisited, since the comparison is
        // against the highest finished version alone.
        if (entry.version > current) SchemaUpgrade::execute_upgrade(tx, entry.version, entry.description);
    }
    // Runs on every call, even when no version was due; its own existence and collation checks let
    // it repeat.
    ensure_support_tables(tx);
}

}  // namespace schema_upgrade

}  // namespace jix
