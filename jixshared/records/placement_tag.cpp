/*
 * Maps 16-bit placement tag masks to the names kept in the placement_tags catalogue, and maintains
 * those names. decode_placement_tag_mask works on a tag list such as get_all returns and never
 * touches the database. validate_added_bits_named checks each newly added user bit against the
 * stored names. The decoder and the validator both walk a mask one set bit at a time, lowest
 * first. Renames go through update_placement_tag_name, and deletion only empties a name, so rows
 * accumulate but never disappear.
 */
#include "jixshared/records/placement_tag.hpp"

#include <fmt/format.h>

#include <bit>
#include <map>

#include "jixshared/db/lock_row.hpp"
#include "jixshared/health/placement_tags_bitmask.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/utf8.hpp"

namespace jix {

namespace {

// A valid mask has 16 bits.
constexpr std::uint64_t MASK_LIMIT = 0x10000;
// Bits below this belong to the system and need no catalogue name.
constexpr std::uint64_t FIRST_USER_BIT = 0x100;

}  // namespace

unsigned PlacementTag::bit_position(std::uint64_t bit_value) noexcept {
    // countr_zero counts the zero bits below the lowest set bit: 0x100 has 8, giving position 9.
    // When several bits are set, only the lowest one counts.
    return static_cast<unsigned>(std::countr_zero(bit_value)) + 1;
}

void PlacementTag::validate_placement_tag_mask(std::uint64_t mask) {
    // 0xFFFF, all 16 bits, passes; 0x10000 is the first value refused.
    if (mask >= MASK_LIMIT) throw Error("Invalid placement tag mask");
}

std::vector<std::string> PlacementTag::decode_placement_tag_mask(std::uint64_t mask,
                                                                 const std::vector<PlacementTag>& tags) {
    std::map<std::uint64_t, std::string_view> names;
    // The views point into the strings of `tags`, which outlive their use in this call. A repeated
    // bit_value overwrites the earlier name.
    for (const auto& tag : tags) names[tag.bit_value] = tag.placement_tag_name;

    std::vector<std::string> out;
    // rest &= rest - 1 clears the lowest set bit on each pass, and rest & (~rest + 1) isolates it.
    // For 0x105 the loop sees 0x1, then 0x4, then 0x100.
    for (std::uint64_t rest = mask; rest != 0; rest &= rest - 1) {
        const std::uint64_t bit = rest & (~rest + 1);
        if (bit >= MASK_LIMIT) {
            out.push_back(fmt::format("Unsupported bit [0x{:X}]", bit));
        } else if (bit == 0x1) {
            out.emplace_back("GPU");
        } else if (bit == 0x2) {
            out.emplace_back("WAN");
        } else if (bit == 0x4) {
            out.emplace_back("UPS");
        } else if (bit < FIRST_USER_BIT) {
            out.emplace_back();
        } else {
            const auto it = names.find(bit);
            // Trimming makes a name of only white space count as missing. For example, bit 0x100
            // named "  " decodes as "Unnamed placement tag [0x100] (#9)".
            const std::string_view name = it == names.end() ? std::string_view() : utf8::trim_white_space(it->second);
            out.push_back(name.empty() ? fmt::format("Unnamed placement tag [0x{:X}] (#{})", bit, bit_position(bit))
                                       : std::string(name));
        }
    }
    return out;
}

void PlacementTag::validate_added_bits_named(db::Tx& tx, std::uint64_t added) {
    // Masking with ~(FIRST_USER_BIT - 1) drops the eight system bits, so a mask of 0x1FF is
    // checked for 0x100 alone. One query runs per remaining bit.
    for (std::uint64_t rest = added & ~(FIRST_USER_BIT - 1); rest != 0; rest &= rest - 1) {
        const std::uint64_t bit = rest & (~rest + 1);
        std::optional<db::Row> row;
        try {
            row = tx.query_first("SELECT placement_tag_name FROM placement_tags WHERE bit_value = ? LIMIT 1", bit);
        } catch (const db::DbError& e) {
            JIX_LOG("validate_added_bits_named: SELECT failed bit_value={}: {}", bit, e.what());
            throw Error("Failed to validate placement tags");
        }
        // A missing row and a row whose name is empty or blank are refused alike. So a bit emptied
        // by delete_by_bit_value cannot be added to a mask again until it is renamed.
        if (!row || utf8::is_blank(row->get_string(0).value_or(""))) throw Error("Cannot set unnamed placement tag");
    }
}

std::vector<PlacementTag> PlacementTag::get_all(db::Tx& tx) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query("SELECT bit_value, placement_tag_name FROM placement_tags ORDER BY bit_value");
    } catch (const db::DbError& e) {
        JIX_LOG("PlacementTag::get_all: SELECT failed: {}", e.what());
        throw Error("Failed to get placement tags");
    }
    std::vector<PlacementTag> tags;
    tags.reserve(rows.size());
    for (const auto& row : rows) {
        tags.push_back(PlacementTag{.bit_value = row.get_u64(0).value_or(0),
                                    .placement_tag_name = row.get_string(1).value_or("")});
    }
    return tags;
}

void PlacementTag::delete_by_bit_value(db::Tx& tx, std::uint64_t bit_value) {
    // has_single_bit rejects 0 and any value with two or more bits. The database is reached only
    // for a single bit below 0x10000 that is_reserved_bit does not report.
    if (!std::has_single_bit(bit_value) || bit_value >= MASK_LIMIT ||
        placement_tags_bitmask::is_reserved_bit(bit_value))
        throw Error("Invalid request");
    try {
        // The row is kept with an empty name, the form the catalogue uses for an undefined tag, so
        // decode then shows the bit as unnamed.
        tx.exec("UPDATE placement_tags SET placement_tag_name = '' WHERE bit_value = ?", bit_value);
    } catch (const db::DbError& e) {
        JIX_LOG("PlacementTag::delete: UPDATE failed bit_value={}: {}", bit_value, e.what());
        throw Error("Failed to delete placement tag");
    }
}

void PlacementTag::lock_catalogue(db::Tx& tx) {
    try {
        // A DbError from taking the lock becomes the same message as a failed rename.
        db::lock_row(tx, db::LockKind::placement_tags, 0);
    } catch (const db::DbError& e) {
        JIX_LOG("PlacementTag::lock_catalogue failed: {}", e.what());
        throw Error("Failed to update placement tags");
    }
}

void PlacementTag::update_placement_tag_name(db::Tx& tx, std::uint64_t bit_value, std::string_view name) {
    constexpr std::string_view UPDATE = "UPDATE placement_tags SET placement_tag_name = ? WHERE bit_value = ?";
    std::uint64_t changed = 0;
    try {
        // exec returns the affected-row count. Zero can mean there is no row for the bit, or that
        // the row already holds this name, since the database may count an unchanged row as not
        // affected. The INSERT tells the two cases apart.
        changed = tx.exec(UPDATE, name, bit_value);
    } catch (const db::DbError& e) {
        JIX_LOG("update_placement_tag_name: UPDATE failed bit_value={}: {}", bit_value, e.what());
        throw Error("Failed to update placement tags");
    }
    if (changed > 0) return;
    try {
        tx.exec("INSERT INTO placement_tags (bit_value, placement_tag_name) VALUES (?, ?)", bit_value, name);
        return;
    } catch (const db::DbError& e) {
        // A duplicate-key error means the row exists after all and falls through to the retry; any
        // other error ends the call.
        if (e.code() != db::ER_DUP_ENTRY_CODE) {
            JIX_LOG("update_placement_tag_name: INSERT failed bit_value={}: {}", bit_value, e.what());
            throw Error("Failed to update placement tags");
        }
    }
    // The row exists (its name may already be this one, or another request inserted it meanwhile).
    try {
        // This UPDATE's row count is not checked, because 0 here only means the name was already
        // set.
        tx.exec(UPDATE, name, bit_value);
    } catch (const db::DbError& e) {
        JIX_LOG("update_placement_tag_name: retry UPDATE failed bit_value={}: {}", bit_value, e.what());
        throw Error("Failed to update placement tags");
    }
}

}  // namespace jix
