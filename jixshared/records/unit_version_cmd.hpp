// The command of a command unit's version (table `unit_version_cmds`, at most one row per version, keyed by the
// version's id). Rows are only inserted and updated, never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"

namespace jix {

struct UnitVersionCmd {
    // Stored as sent; the column holds 1024 characters and a longer text is refused by the database.
    std::string cmd;

    bool operator==(const UnitVersionCmd&) const = default;

    // The version's command, or nullopt when it has none (one task-log line saying so). Several rows, which the
    // primary key rules out, give the first after a task-log line. Throws "Failed to get Unit Version Cmd" (one
    // task-log line) when the database fails.
    static std::optional<UnitVersionCmd> get_by_unit_version_id(db::Tx& tx, std::uint64_t unit_version_id,
                                                                db::Read read = db::Read::snapshot);
    // Inserts the version's command row. Throws "Failed to store Unit Version Cmd" (one task-log line), also when
    // the version already has one.
    void store(db::Tx& tx, std::uint64_t unit_version_id) const;
    // Rewrites the version's command row; a version without one keeps having none, and that is no error. Throws
    // "Failed to update Unit Version Cmd" (one task-log line).
    void update(db::Tx& tx, std::uint64_t unit_version_id) const;
};

}  // namespace jix
