// The container details of a container unit's version (table `unit_version_containers`, at most one row per
// version, keyed by the version's id): the image, the registry it is pulled from, the mounts and the provision mode.
// Rows are only inserted and updated, never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"

namespace jix {

struct UnitVersionContainer {
    // The image reference, stored as sent (the column holds 255 characters; a longer text is refused).
    std::string image;
    // nullopt is NULL: no such mount.
    std::optional<std::string> mount_persistent;
    std::optional<std::string> mount_shared;
    // A row of `container_registries` (any project, active or not once stored).
    std::uint64_t container_registry_id = 0;
    // Stored as given; the browser methods decide which values they accept. A NULL column reads as 0.
    std::uint8_t provision_mode = 0;

    bool operator==(const UnitVersionContainer&) const = default;

    // The version's container details, or nullopt when it has none. Throws "Failed to get Unit Version Container"
    // (one task-log line) when the database fails.
    static std::optional<UnitVersionContainer> get_by_unit_version_id(db::Tx& tx, std::uint64_t unit_version_id,
                                                                      db::Read read = db::Read::snapshot);
    // Inserts the version's row. Throws "Failed to store Unit Version Container" (one task-log line), also when the
    // version already has one.
    void store(db::Tx& tx, std::uint64_t unit_version_id) const;
    // Rewrites all five columns of the version's row; a version without one is left without one, and that is no
    // error. Throws "Failed to update Unit Version Container" (one task-log line).
    void update(db::Tx& tx, std::uint64_t unit_version_id) const;
};

}  // namespace jix
