// The versioned database schema: the tracking table `schema_upgrades`, the list of known versions, the current
// version of a database, and `execute_upgrade`, which applies one version inside the caller's transaction.
//
// Nothing here opens, commits or rolls back a transaction: every operation runs its statements on the caller's
// `db::Tx`, and whether to commit after a failure is the caller's decision. MariaDB commits implicitly around every
// CREATE and ALTER, so a version body that fails part-way keeps the steps that ran; the guards below are what make
// running a body again safe.
//
// Database failures print one line on standard output ("Could not SchemaUpgrade::<operation>, ...: " and the
// database's message) and throw a jix::Error with a short text; the database's message reaches only that line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

// One entry of the version list: a version number and the description stored in its row of `schema_upgrades`.
struct SchemaVersion {
    std::uint64_t version = 0;
    std::string description;
};

// One row of `schema_upgrades`.
struct SchemaUpgrade {
    // 0 until store_as_new has inserted the row, then the id the database assigned.
    std::uint64_t upgrade_id = 0;
    std::uint64_t upgrade_version = 0;
    std::string description;
    // Unix seconds (UTC) when the version started.
    std::int64_t start_tstamp = 0;
    // Unix seconds (UTC) when its body finished; absent while it runs and for good when it failed.
    std::optional<std::int64_t> end_tstamp;

    // The known versions 1 to 18 with their descriptions, ascending; a new list on every call.
    static std::vector<SchemaVersion> get_upgrade_versions();
    // The highest version in the list (18).
    static std::uint64_t get_latest_upgrade_version();
    // The description of `version`. Throws "Unknown upgrade version: <version>" for a version not in the list.
    static std::string get_description(std::uint64_t version);
    // Passes when `db_version` <= `latest`; otherwise throws the multi-line text that tells the operator the
    // database is newer than this program.
    static void validate_version_compatibility(std::uint64_t db_version, std::uint64_t latest);

    // Creates `schema_upgrades` when it is missing; an existing table and its rows are kept.
    // Throws "Failed to initialize table".
    static void init_table(db::Tx& tx);
    // Returns when `schema_upgrades` exists; otherwise throws a text that points the operator to the command that
    // initialises the database. A failed check passes table_exists' error on.
    static void ensure_schema_upgrades_table_exists(db::Tx& tx);
    // The highest version whose row has an end time; 0 when there is none. Gaps are not examined, unfinished rows
    // never count. Throws "Failed to get database version".
    static std::uint64_t get_database_version(db::Tx& tx);

    // The guards the version bodies are built from. Each looks only at the connection's own database
    // (DATABASE()). They throw "Failed to check if table exists", "... column exists", "... index exists",
    // "... constraint exists", "... column is nullable" and "... column collation" respectively.
    static bool table_exists(db::Tx& tx, std::string_view table);
    static bool column_exists(db::Tx& tx, std::string_view table, std::string_view column);
    static bool index_exists(db::Tx& tx, std::string_view table, std::string_view index);
    static bool constraint_exists(db::Tx& tx, std::string_view table, std::string_view constraint);
    // True only when the column exists and the server reports it as admitting NULL.
    static bool column_is_nullable(db::Tx& tx, std::string_view table, std::string_view column);
    // True only when the column exists and the server reports exactly `collation` as its collation.
    static bool column_has_collation(db::Tx& tx, std::string_view table, std::string_view column,
                                     std::string_view collation);
    // Runs one fixed statement without parameters and discards any result. `sql` must never carry outside text.
    // Throws "Failed to execute SQL statement" after printing the statement.
    static void exec_drop(db::Tx& tx, std::string_view sql);

    // Inserts this record as a started version (end time NULL) and sets upgrade_id. Throws
    // "DB Error: Failed to insert new upgrade record." (also when the version already has a row) or
    // "Failed to retrieve upgrade_id after insert".
    void store_as_new(db::Tx& tx);
    // Writes end_tstamp into the row upgrade_id. Throws "Cannot store: end_tstamp is None" without touching the
    // database when end_tstamp is absent, or "DB Error: Failed to update upgrade record with end_tstamp.".
    void store(db::Tx& tx) const;

    // Applies one version: a finished version is skipped; a started but unfinished one is refused ("Found
    // unfinished upgrade for version N started at T. Manual inspection required.") and nothing is written;
    // otherwise its start row is stored, its body runs and the end time is written. A version without a body
    // throws "Unknown upgrade version: N" after the start row was stored (left to the caller's rollback). A body's
    // error is passed on unchanged, without an end time.
    static void execute_upgrade(db::Tx& tx, std::uint64_t version, std::string_view description);
};

}  // namespace jix
