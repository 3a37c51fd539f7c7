// Plans to move a version tag to a unit version at a given time (table `version_tag_change_schedule`). Plans are
// stored, listed and deleted; nothing in the system applies them when their time comes.
//
// Scoping: none. Plans are addressed by the id of a version the caller found within its project.
#pragma once

#include <cstdint>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct ScheduledVersionTagChange {
    std::int64_t version_tag_change_schedule_id = 0;
    std::int64_t unit_version_id = 0;
    std::int64_t bit_value = 0;
    // Unix seconds.
    std::int64_t schedule_tstamp = 0;

    bool operator==(const ScheduledVersionTagChange&) const = default;

    // Stores a plan and returns its id. Checks nothing: the same version and bit may be planned several times, for
    // any time, past included. Throws "DB Error" (one task-log line).
    static std::int64_t create(db::Tx& tx, std::uint64_t unit_version_id, std::uint64_t bit_value,
                               std::int64_t schedule_tstamp);
    // The version's plans, earliest first. Throws "DB Error" (one task-log line).
    static std::vector<ScheduledVersionTagChange> get_by_unit_version(db::Tx& tx, std::uint64_t unit_version_id);
    // Deletes every plan of the version for the bit. Throws "Failed to delete scheduled version tag change" (one
    // task-log line).
    static void delete_by_unit_version_and_bit_value(db::Tx& tx, std::uint64_t unit_version_id,
                                                     std::uint64_t bit_value);
};

}  // namespace jix
