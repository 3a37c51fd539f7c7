// Placement tags (table `placement_tags`): the catalogue of names for the bits of a node's or unit's 16-bit
// placement tag mask. The low byte belongs to the system (0x1 "GPU", 0x2 "WAN", 0x4 "UPS", the other five without a
// name, whatever their rows say); the high byte holds the tags users name. A row is never removed: an empty name
// means the tag is not defined. The catalogue is shared by every tenant; nothing here is scoped to a project.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct PlacementTag {
    std::uint64_t bit_value = 0;  // a single bit
    std::string placement_tag_name;

    bool operator==(const PlacementTag&) const = default;

    // The bit's position counted from 1: trailing zero bits plus one (1 for 0x1, 16 for 0x8000, 65 for 0).
    static unsigned bit_position(std::uint64_t bit_value) noexcept;
    // Throws "Invalid placement tag mask" (not logged) for a mask of 0x10000 or more.
    static void validate_placement_tag_mask(std::uint64_t mask);
    // One name per set bit of `mask`, lowest bit first: the fixed names of the low byte (empty for 0x8 to 0x80),
    // the catalogue's name of a user bit trimmed of white space, or "Unnamed placement tag [0x<BIT>] (#<position>)"
    // when it has none, and "Unsupported bit [0x<BIT>]" for a bit above 0xFFFF. A later entry of `tags` for the
    // same bit wins. Never fails.
    static std::vector<std::string> decode_placement_tag_mask(std::uint64_t mask,
                                                              const std::vector<PlacementTag>& tags);

    // Checks that every bit above the low byte of `added` (the bits a new mask adds to an old one) has a name that
    // is not blank, lowest bit first. Throws "Cannot set unnamed placement tag" (not logged) at the first that has
    // none, "Failed to validate placement tags" (one task-log line) when the database fails.
    static void validate_added_bits_named(db::Tx& tx, std::uint64_t added);
    // Every row, reserved bits and empty names included, by bit value. Throws "Failed to get placement tags" (one
    // task-log line) when the database fails.
    static std::vector<PlacementTag> get_all(db::Tx& tx);
    // Empties the name of a user bit (one bit, 0x100 to 0x8000); the row stays. Throws "Invalid request" (not
    // logged, no database work) for any other value, "Failed to delete placement tag" (one task-log line) when the
    // database fails. A bit without a row changes nothing.
    static void delete_by_bit_value(db::Tx& tx, std::uint64_t bit_value);
    // Takes the catalogue's lock until the transaction ends: a save that names several bits takes it first, so that
    // two saves creating the same missing rows run one after the other. Throws "Failed to update placement tags".
    static void lock_catalogue(db::Tx& tx);
    // Names the bit, creating its row when missing; naming it again with the same name keeps the one row. Checks
    // neither the bit nor the name (callers do). Throws "Failed to update placement tags" (one task-log line).
    static void update_placement_tag_name(db::Tx& tx, std::uint64_t bit_value, std::string_view name);
};

}  // namespace jix
