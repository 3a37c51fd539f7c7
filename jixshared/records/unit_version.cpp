/*
 * Reads and writes the rows of `unit_versions` and, through the three detail types, the one
 * type-specific row a version carries. Every reader builds its record through version_of, which
 * keeps only the reserved tag bits, and the readers of single versions then call load_details to
 * fetch the one detail that the unit type selects. Writers that pick the newest version or the
 * next number first take the unit's lock row (lock_versions_of_unit) and then read with FOR
 * UPDATE, and store_as_new relies on its caller having done so. Setting tag bits on one version
 * clears those bits on the unit's other versions within the same transaction.
 */
#include "jixshared/records/unit_version.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// The tag bits a version record keeps: the four reserved to the system. Higher bits stay in the row and are read
// only by get_all_versions_raw and Unit::to_full_json.
constexpr std::uint64_t RECORD_TAG_BITS = 0xF;

// A version from a row of unit_version_id, unit_id, version, version_tags, frozen; no details.
UnitVersion version_of(const db::Row& row) {
    // The columns must come in this order (id, unit, number, tags, frozen), which is what every
    // SELECT here lists. A NULL column reads as 0 or false instead of failing.
    return UnitVersion{
        .container = std::nullopt,
        .cmd = std::nullopt,
        .vm = std::nullopt,
        .unit_version_id = row.get_u64(0).value_or(0),
        .unit_id = row.get_u64(1).value_or(0),
        .version = row.get_u64(2).value_or(0),
        .version_tags = row.get_u64(3).value_or(0) & RECORD_TAG_BITS,
        .frozen = row.get_bool(4).value_or(false),
    };
}

// Loads the one detail of `unit_type` into `v`; other types load nothing.
void load_details(db::Tx& tx, UnitVersion& v, std::uint64_t unit_type, db::Read read) {
    // `read` is passed through unchanged, so with a locking read the detail row is locked together
    // with the version row it belongs to.
    switch (unit_type) {
        case 1:
            v.cmd = UnitVersionCmd::get_by_unit_version_id(tx, v.unit_version_id, read);
            break;
        case 2:
            v.container = UnitVersionContainer::get_by_unit_version_id(tx, v.unit_version_id, read);
            break;
        case 3:
            v.vm = UnitVersionVM::get_by_unit_version_id(tx, v.unit_version_id, read);
            break;
        // Any other type leaves all three detail fields nullopt, and nothing is queried.
        default:
            break;
    }
}

}  // namespace

void UnitVersion::store_as_new(db::Tx& tx) {
    // `version` is the number this version builds on: a newest version 4 gives 5, and 0 for a new
    // unit gives 1. The record keeps its old number until the insert and its id have both
    // succeeded.
    const std::uint64_t new_version = version + 1;
    try {
        tx.exec("INSERT INTO unit_versions (unit_id, version, version_tags, frozen) VALUES (?, ?, ?, ?)", unit_id,
                new_version, version_tags, frozen);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not UnitVersion::store_as_new, unable to execute statement: {}", e.what());
        // The number was read under the unit's lock, so only a version that another node committed and this one
        // applied in between can hold it: run again, the request builds on that version.
        if (e.code() == db::ER_DUP_ENTRY_CODE) tx.note_conflict();
        // The conflict mark only flags `tx`; the caller still gets this Error and has to unwind.
        throw Error("Failed to store new Unit Version");
    }
    const std::uint64_t id = tx.last_insert_id();
    // An id of 0 is treated as a failed insert, so the record never holds 0 as a stored id.
    if (id == 0) {
        JIX_LOG("Could not UnitVersion::store_as_new, unable to get insert_id: {}", id);
        throw Error("Failed to store new Unit Version");
    }
    unit_version_id = id;
    version = new_version;

    // The detail rows are keyed by the new id, so they can only be written after it is known. If
    // one of them throws, the version row is already inserted in `tx` and this record already
    // holds the new id and number; rolling back is left to the caller.
    if (container) container->store(tx, unit_version_id);
    if (cmd) cmd->store(tx, unit_version_id);
    if (vm) vm->store(tx, unit_version_id);

    // With no tags there are no bits to clear on the other versions.
    if (version_tags == 0) return;
    try {
        // Example: the new version has tags 0x3 and an older version has 0x5, so 0x5 & ~0x3 = 0x4.
        // An older version holding only 0x4 fails the `& 0x3` filter and is not written.
        tx.exec(
            "UPDATE unit_versions SET version_tags = version_tags & ? WHERE unit_id=? AND unit_version_id!=? AND "
            "(version_tags & ?) != 0",
            ~version_tags, unit_id, unit_version_id, version_tags);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not UnitVersion::store_as_new, unable to execute statement 2: {}", e.what());
        throw Error("Failed to store new Unit Version");
    }
}

// There is no ORDER BY, so the order of the result is whatever the database returns.
std::vector<UnitVersion> UnitVersion::get_by_unit_id(db::Tx& tx, std::uint64_t unit_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT unit_version_id, unit_id, version, version_tags, frozen FROM unit_versions WHERE unit_id = ?",
            unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::get_by_unit_id failed for unit_id {}: {}", unit_id, e.what());
        throw Error("Failed to load unit version");
    }
    std::vector<UnitVersion> versions;
    versions.reserve(rows.size());
    for (const auto& row : rows) versions.push_back(version_of(row));
    return versions;
}

// Unlike version_of, this keeps the whole stored mask, including bits above 0xF.
std::vector<UnitVersionRaw> UnitVersion::get_all_versions_raw(db::Tx& tx, std::uint64_t unit_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query("SELECT version, version_tags, frozen FROM unit_versions WHERE unit_id=? ORDER BY version DESC",
                        unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::get_all_versions_raw: failed for unit_id={}: {}", unit_id, e.what());
        throw Error("Failed to get unit versions");
    }
    std::vector<UnitVersionRaw> versions;
    versions.reserve(rows.size());
    for (const auto& row : rows) {
        versions.push_back(UnitVersionRaw{.version = row.get_u64(0).value_or(0),
                                          .version_tags = row.get_u64(1).value_or(0),
                                          .frozen = row.get_bool(2).value_or(false)});
    }
    return versions;
}

UnitVersion UnitVersion::get_newest_by_unit_id(db::Tx& tx, std::uint64_t unit_id, std::uint64_t unit_type,
                                               db::Read read) {
    std::optional<db::Row> row;
    try {
        // The lock clause is appended after LIMIT, so with a locking read only the one newest row
        // is locked.
        row = tx.query_first(std::string("SELECT unit_version_id, unit_id, version, version_tags, frozen FROM "
                                         "unit_versions WHERE unit_id=? ORDER BY version DESC LIMIT 1") +
                                 std::string(db::lock_clause(read)),
                             unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not UnitVersion::get_newest_by_unit_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get unit version");
    }
    // A unit without versions is an error here rather than an empty record.
    if (!row) {
        JIX_LOG("UnitVersion::get_newest_by_unit_id got no records");
        throw Error("No Such UnitVersion");
    }
    auto v = version_of(*row);
    load_details(tx, v, unit_type, read);
    return v;
}

UnitVersion UnitVersion::get_by_unit_id_and_version(db::Tx& tx, std::uint64_t unit_id, std::uint64_t version,
                                                    std::uint64_t unit_type, db::Read read) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first(std::string("SELECT unit_version_id, unit_id, version, version_tags, frozen FROM "
                                         "unit_versions WHERE unit_id=? AND version=? LIMIT 1") +
                                 std::string(db::lock_clause(read)),
                             unit_id, version);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not UnitVersion::get_by_unit_id_and_version: {}", e.what());
        throw Error("Failed to get unit version");
    }
    if (!row) {
        JIX_LOG("UnitVersion::get_by_unit_id_and_version got no records");
        throw Error("No Such UnitVersion");
    }
    auto v = version_of(*row);
    load_details(tx, v, unit_type, read);
    return v;
}

// Because of LIMIT 1 at most one row comes back, so the size check below catches only the case of
// no matching row.
UnitVersion UnitVersion::get_unit_version_id_by_unit_version_and_id(db::Tx& tx, std::uint64_t version,
                                                                    std::uint64_t unit_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT unit_version_id, unit_id, version, version_tags, frozen FROM unit_versions WHERE version=? AND "
            "unit_id=? ORDER BY version DESC LIMIT 1",
            version, unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Unable to execute statement: {}", e.what());
        throw Error("Failed to get unit version");
    }
    if (rows.size() != 1) {
        JIX_LOG("Got no records");
        throw Error("No Such UnitVersion");
    }
    return version_of(rows.front());
}

// This always locks with FOR UPDATE, whatever read mode the other readers are given.
std::optional<bool> UnitVersion::is_frozen(db::Tx& tx, std::uint64_t unit_version_id) {
    std::optional<db::Row> row;
    try {
        row = tx.query_first("SELECT frozen FROM unit_versions WHERE unit_version_id = ? FOR UPDATE", unit_version_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::is_frozen: failed to read frozen flag for unit_version_id {}: {}", unit_version_id,
                e.what());
        throw Error("Failed to read unit frozen status");
    }
    if (!row) return std::nullopt;
    // Only a stored 1 means frozen; 0, any other number and NULL all read as false.
    return row->get_u64(0).value_or(0) == 1;
}

void UnitVersion::lock_versions_of_unit(db::Tx& tx, std::uint64_t unit_id) {
    try {
        db::lock_row(tx, db::LockKind::unit, unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::lock_versions_of_unit failed for unit_id {}: {}", unit_id, e.what());
        throw Error("Failed to get unit version");
    }
}

void UnitVersion::update_in_place(db::Tx& tx) {
    if (container) container->update(tx, unit_version_id);
    if (cmd) cmd->update(tx, unit_version_id);
    if (vm) vm->update(tx, unit_version_id);
}

void UnitVersion::update_latest_version_tags(db::Tx& tx, std::uint64_t unit_id, std::uint64_t mask, bool freeze) {
    // The newest version as committed now: a version created meanwhile is the one that gets the tags.
    lock_versions_of_unit(tx, unit_id);
    std::optional<db::Row> row;
    try {
        row = tx.query_first(
            "SELECT unit_version_id FROM unit_versions WHERE unit_id=? ORDER BY version DESC LIMIT 1 FOR UPDATE",
            unit_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::update_latest_version_tags: failed to fetch latest version id for unit_id {}: {}",
                unit_id, e.what());
        throw Error("Failed to fetch latest unit version");
    }
    if (!row) {
        JIX_LOG("UnitVersion::update_latest_version_tags: no unit_version found for unit_id {}", unit_id);
        throw Error("Failed to load unit version");
    }
    // The id is read under the unit lock, so it stays the newest version until the transaction
    // ends.
    const std::uint64_t newest_id = row->get_u64(0).value_or(0);
    // A mask of 0 has no bits to make exclusive, so this step is skipped.
    if (mask != 0) {
        try {
            // Only the versions that hold one of the bits: a version left as it was is not written.
            tx.exec(
                "UPDATE unit_versions SET version_tags = version_tags & ? WHERE unit_id = ? AND unit_version_id != ? "
                "AND (version_tags & ?) != 0",
                ~mask, unit_id, newest_id, mask);
        } catch (const db::DbError& e) {
            JIX_LOG("UnitVersion::update_latest_version_tags: failed to clear tag exclusivity for unit_id={}: {}",
                    unit_id, e.what());
            throw Error("Failed to clear tag exclusivity");
        }
    }
    try {
        // The mask replaces the newest version's tags outright: a newest version with 0x6 and a
        // mask of 0x1 ends with 0x1, and a mask of 0 clears all its tags. OR-ing `freeze` into
        // `frozen` can set the flag but never clear it.
        tx.exec("UPDATE unit_versions SET version_tags=?, frozen = frozen | ? WHERE unit_version_id=?", mask, freeze,
                newest_id);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::update_latest_tags: failed to update tags for unit_version_id {}: {}", newest_id,
                e.what());
        throw Error("Failed to update unit version tags");
    }
}

void UnitVersion::update_version_tags_by_version(db::Tx& tx, std::uint64_t unit_id, std::uint64_t version,
                                                 std::uint64_t mask, bool freeze) {
    // Without this check a number the unit lacks would clear the bits on all its versions, set them nowhere and
    // still report success.
    bool exists = false;
    // The lock is taken before the existence check, so the check and both writes see the same set
    // of versions.
    lock_versions_of_unit(tx, unit_id);
    try {
        exists =
            tx.query_first("SELECT 1 FROM unit_versions WHERE unit_id=? AND version=? FOR UPDATE", unit_id, version)
                .has_value();
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::update_version_tags_by_version: failed to look up unit_id={} version={}: {}", unit_id,
                version, e.what());
        throw Error("Failed to get unit version");
    }
    if (!exists) {
        JIX_LOG("UnitVersion::update_version_tags_by_version: no version {} for unit_id={}", version, unit_id);
        throw Error("No Such UnitVersion");
    }
    if (mask != 0) {
        try {
            // This step selects the versions to clear by number rather than by id; unit_id
            // together with version identifies exactly the one row that was just checked.
            tx.exec(
                "UPDATE unit_versions SET version_tags = version_tags & ? WHERE unit_id = ? AND version != ? AND "
                "(version_tags & ?) != 0",
                ~mask, unit_id, version, mask);
        } catch (const db::DbError& e) {
            JIX_LOG("UnitVersion::update_version_tags_by_version: failed to clear tag exclusivity for unit_id={}: {}",
                    unit_id, e.what());
            throw Error("Failed to clear tag exclusivity");
        }
    }
    try {
        tx.exec("UPDATE unit_versions SET version_tags=?, frozen = frozen | ? WHERE unit_id=? AND version=?", mask,
                freeze, unit_id, version);
    } catch (const db::DbError& e) {
        JIX_LOG("UnitVersion::update_version_tags_by_version: failed for unit_id={} version={}: {}", unit_id, version,
                e.what());
        throw Error("Failed to update unit version tags");
    }
}

}  // namespace jix
