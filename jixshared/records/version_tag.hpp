// A version tag (table `version_tags`): the name of one bit of a unit version's 16-bit tag mask. Rows are never
// removed; a tag whose name is the empty text counts as deleted. The bits 1, 2, 4 and 8 belong to the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct Tag {
    // A single bit of the mask, 0x1 to 0x8000.
    std::uint64_t bit_value = 0;
    std::string version_tag_name;

    // True for the bits reserved to the system (1, 2, 4 and 8); never stored.
    bool is_reserved() const noexcept { return bit_value == 1 || bit_value == 2 || bit_value == 4 || bit_value == 8; }

    bool operator==(const Tag&) const = default;

    // Every row, lowest bit first, deleted (empty-named) tags included. Throws "Failed to get version tags" (one
    // task-log line) when the database fails.
    static std::vector<Tag> get_all(db::Tx& tx);
    // The tag of this bit, or nullopt when it has no row. Throws "Failed to get version tag" (one task-log line)
    // when the database fails.
    static std::optional<Tag> get_by_bit_value(db::Tx& tx, std::uint64_t bit_value);
    // Writes every tag in the order of its bit: renames the bit's row when it exists, inserts one otherwise (one
    // statement, so concurrent saves of a new bit leave one row). The first failure ends the loop with "Failed to
    // update version tag" (one task-log line); the tags before it stay written in the caller's transaction.
    static void upsert_all(db::Tx& tx, const std::vector<Tag>& tags);
    // Marks the bit's tag deleted (its name becomes the empty text); a bit without a row changes nothing. Throws
    // "Failed to delete version tag" (one task-log line).
    static void delete_by_bit_value(db::Tx& tx, std::uint64_t bit_value);
};

}  // namespace jix
