// The virtual machine details of a VM unit's version (table `unit_version_vm`, at most one row per version, keyed by
// the version's id): the image, its size and its checksum. Rows are only inserted and updated, never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"

namespace jix {

struct UnitVersionVM {
    // The image location, stored as sent.
    std::string image;
    // nullopt is NULL.
    std::optional<std::string> sha256sum;
    std::uint64_t memory_gb = 0;
    std::uint64_t vcpus = 0;
    // Not chosen by callers: every store and update sets it to 1 when the version's row already held a different
    // image, else 0, so it tells whether the last write changed the image.
    std::uint8_t upgrade_strategy = 0;

    bool operator==(const UnitVersionVM&) const = default;

    // The version's VM details, or nullopt when it has none. Throws "Failed to get Unit Version VM" (one task-log
    // line) when the database fails.
    static std::optional<UnitVersionVM> get_by_unit_version_id(db::Tx& tx, std::uint64_t unit_version_id,
                                                               db::Read read = db::Read::snapshot);
    // Inserts the version's row with upgrade_strategy worked out as above (and written into this record). Throws
    // "Failed to store Unit Version VM" (one task-log line), also when the version already has a row.
    void store(db::Tx& tx, std::uint64_t unit_version_id);
    // Rewrites all columns of the version's row, upgrade_strategy worked out as above; a version without a row is
    // left without one, and that is no error. Throws "Failed to update Unit Version VM" (one task-log line).
    void update(db::Tx& tx, std::uint64_t unit_version_id);
};

}  // namespace jix
