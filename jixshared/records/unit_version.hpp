// The numbered versions of a unit (table `unit_versions`). A version carries the unit's deployable content as one
// type-specific detail row (unit_version_cmd, unit_version_container, unit_version_vm), its environment variables
// and port rules, a 16-bit mask of version tags and a frozen flag. Versions are never deleted and never renumbered.
//
// What the writers keep true: a unit's version numbers are unique (a unique key) and grow by one per new version; a
// tag bit set on one version is cleared on the unit's other versions by the same operation; `frozen` only ever goes
// from 0 to 1 (tag bit 0x1 sets it).
//
// Scoping: none. Versions are addressed by the id of a unit the caller already found within its project; only
// get_newest_raw_by_project_id takes a project, and reads the versions of that project's units.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/unit_version_cmd.hpp"
#include "jixshared/records/unit_version_container.hpp"
#include "jixshared/records/unit_version_vm.hpp"

namespace jix {

// One version as get_all_versions_raw reads it: the tag mask in full.
struct UnitVersionRaw {
    std::uint64_t version = 0;
    std::uint64_t version_tags = 0;
    bool frozen = false;

    bool operator==(const UnitVersionRaw&) const = default;
};

struct UnitVersion {
    // At most one is present on a version read with its details: the one of the unit's type (1 command,
    // 2 container, 3 virtual machine); none for any other type or when the version's row is missing.
    std::optional<UnitVersionContainer> container;
    std::optional<UnitVersionCmd> cmd;
    std::optional<UnitVersionVM> vm;
    std::uint64_t unit_version_id = 0;
    std::uint64_t unit_id = 0;
    // 1 for a unit's first version.
    std::uint64_t version = 0;
    // The readers of single versions and get_by_unit_id keep only the reserved bits 0x1 to 0x8 of the stored mask
    // (stored & 0xF); get_all_versions_raw and Unit::to_full_json read it whole.
    std::uint64_t version_tags = 0;
    bool frozen = false;

    bool operator==(const UnitVersion&) const = default;

    // Stores a new version of the unit. The caller sets `version` to the number it builds on (0 for a new unit, the
    // newest version's number otherwise), unit_id, the tag mask, the frozen flag and the details; the version is
    // stored as `version` + 1 and this record then holds the new id and number. Inserts the detail rows present
    // (container, command, VM, in that order), then clears the new version's tag bits on those of the unit's other
    // versions that hold any. The caller holds the unit's lock (lock_versions_of_unit) and read the number it builds
    // on after it. Throws "Failed to store new Unit Version" (one task-log line) or a detail store's error; a number
    // taken meanwhile (another node's request got there first) collides on the unique key, which also marks `tx`
    // conflicted, so that the request runs again and builds on the new newest version.
    void store_as_new(db::Tx& tx);

    // Every version of the unit, without details, in the order the database returns them. Throws "Failed to load
    // unit version" (one task-log line).
    static std::vector<UnitVersion> get_by_unit_id(db::Tx& tx, std::uint64_t unit_id);
    // Every version of the unit, newest first, with the stored tag mask in full. Throws "Failed to get unit
    // versions" (one task-log line).
    static std::vector<UnitVersionRaw> get_all_versions_raw(db::Tx& tx, std::uint64_t unit_id);
    // The highest-numbered version of every unit of the project that has one, by unit_id, with the stored tag mask
    // in full and `frozen` true only for a stored 1, in one statement. Passes a database failure on as DbError.
    static std::unordered_map<std::uint64_t, UnitVersionRaw> get_newest_raw_by_project_id(db::Tx& tx,
                                                                                          std::uint64_t project_id);
    // The unit's highest-numbered version with the detail of `unit_type`. Throws "No Such UnitVersion" when the unit
    // has none, "Failed to get unit version" when the database fails (one task-log line either way), or a detail
    // read's error.
    // With Read::for_update the version's row and its detail are read as committed now and locked (a version
    // another request created meanwhile is the newest).
    static UnitVersion get_newest_by_unit_id(db::Tx& tx, std::uint64_t unit_id, std::uint64_t unit_type,
                                             db::Read read = db::Read::snapshot);
    // The unit's version numbered `version` with the detail of `unit_type`; the same failures and the same `read`.
    static UnitVersion get_by_unit_id_and_version(db::Tx& tx, std::uint64_t unit_id, std::uint64_t version,
                                                  std::uint64_t unit_type, db::Read read = db::Read::snapshot);
    // The unit's version numbered `version`, without details. Throws "No Such UnitVersion" unless exactly one row
    // matches, "Failed to get unit version" when the database fails (one task-log line either way).
    static UnitVersion get_unit_version_id_by_unit_version_and_id(db::Tx& tx, std::uint64_t version,
                                                                  std::uint64_t unit_id);
    // Whether the version is frozen (stored value exactly 1) as committed now; nullopt when there is no such version.
    // Locks the version's row until the transaction ends. The caller holds the unit's lock (lock_versions_of_unit),
    // which every write into a version (its detail, port rules and variables) takes before it looks at the flag or
    // at the rows it changes, and which the freeze takes too, so a write never lands in a version frozen before it
    // commits. Throws "Failed to read unit frozen status" (one task-log line).
    static std::optional<bool> is_frozen(db::Tx& tx, std::uint64_t unit_version_id);

    // Takes the unit's lock row (db::LockKind::unit) until the transaction ends, so that it holds against requests on
    // every node of the database cluster: whatever picks the unit's newest version or its next number (a new version,
    // tag and freeze changes), writes into one of its versions or replaces its web access takes this lock first, and
    // then reads what it decides on with Read::for_update. Throws "Failed to get unit version" (one task-log line).
    static void lock_versions_of_unit(db::Tx& tx, std::uint64_t unit_id);

    // Rewrites the detail rows this record carries (container, command, VM, in that order) by unit_version_id;
    // creates none, and leaves number, tags and frozen flag alone. A VM detail gets its upgrade_strategy worked out
    // anew. Throws the detail update's error.
    void update_in_place(db::Tx& tx);

    // Gives the unit's newest version exactly the tags `mask` (at most 0xFFFF), clearing those bits first on the
    // unit's other versions that hold any of them, under the unit's lock (taken here, before any version row);
    // `freeze` sets the frozen flag (never clears it). Throws "Failed
    // to fetch latest unit version", "Failed to load unit version" (the unit has no version), "Failed to clear tag
    // exclusivity" or "Failed to update unit version tags" (one task-log line each).
    static void update_latest_version_tags(db::Tx& tx, std::uint64_t unit_id, std::uint64_t mask, bool freeze);
    // The same for the unit's version numbered `version`. A number the unit does not have throws "No Such
    // UnitVersion" (one task-log line) before anything is written; "Failed to get unit version" when that check
    // fails, then the errors of update_latest_version_tags' two writes.
    static void update_version_tags_by_version(db::Tx& tx, std::uint64_t unit_id, std::uint64_t version,
                                               std::uint64_t mask, bool freeze);
};

}  // namespace jix
