#include "jixshared/records/version_tag.hpp"

#include <algorithm>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::vector<Tag> Tag::get_all(db::Tx& tx) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query("SELECT bit_value, version_tag_name FROM version_tags ORDER BY bit_value");
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Tag::get_all, exec failed: {}", e.what());
        throw Error("Failed to get version tags");
    }
    std::vector<Tag> tags;
    tags.reserve(rows.size());
    for (const auto& row : rows) {
        tags.push_back(
            Tag{.bit_value = row.get_u64(0).value_or(0), .version_tag_name = row.get_string(1).value_or("")});
    }
    return tags;
}

std::optional<Tag> Tag::get_by_bit_value(db::Tx& tx, std::uint64_t bit_value) {
    try {
        const auto row =
            tx.query_first("SELECT bit_value, version_tag_name FROM version_tags WHERE bit_value = ?", bit_value);
        if (!row) return std::nullopt;
        return Tag{.bit_value = row->get_u64(0).value_or(0), .version_tag_name = row->get_string(1).value_or("")};
    } catch (const Error& e) {
        JIX_LOG("Could not Tag::get_by_bit_value, exec failed for '{}': {}", bit_value, e.what());
        throw Error("Failed to get version tag");
    }
}

void Tag::upsert_all(db::Tx& tx, const std::vector<Tag>& tags) {
    // In the order of the table's key: two saves of the same bits never wait for each other in a circle.
    auto sorted = tags;
    std::ranges::stable_sort(sorted, {}, &Tag::bit_value);
    for (const auto& tag : sorted) {
        // One statement for a new and a known bit: a look-up first would miss the bit's row that another request
        // has inserted but not yet committed.
        try {
            tx.exec(
                "INSERT INTO version_tags (bit_value, version_tag_name) VALUES (?, ?) ON DUPLICATE KEY UPDATE "
                "version_tag_name = VALUES(version_tag_name)",
                tag.bit_value, tag.version_tag_name);
        } catch (const db::DbError& e) {
            JIX_LOG("version_tag::upsert_all update failed for {}: {}", tag.bit_value, e.what());
            throw Error("Failed to update version tag");
        }
    }
}

void Tag::delete_by_bit_value(db::Tx& tx, std::uint64_t bit_value) {
    try {
        tx.exec("UPDATE version_tags SET version_tag_name = '' WHERE bit_value = ?", bit_value);
    } catch (const db::DbError& e) {
        JIX_LOG("version_tag::delete failed for {}: {}", bit_value, e.what());
        throw Error("Failed to delete version tag");
    }
}

}  // namespace jix
