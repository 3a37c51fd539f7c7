/*
 * Loads, inserts and upserts the single `cluster_notes` row of a cluster. The six texts always
 * bind and read in the same column order: address, notes, contact, site id, phone, access policy.
 * Every database failure is turned into one task-log line with the cluster id, followed by an
 * Error carrying a fixed message.
 */
#include "jixshared/records/cluster_note.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::optional<ClusterNote> ClusterNote::get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id) {
    std::optional<db::Row> row;
    try {
        // query_first yields at most one row. Each NULL column reads as the empty text, so a NULL
        // and an empty text look the same to callers and to operator==.
        row = tx.query_first(
            "SELECT cluster_address, additional_notes, site_contact, site_id, site_phone_number, access_policy FROM "
            "cluster_notes WHERE cluster_id=?",
            cluster_id);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterNote::get_by_cluster_id failed for cluster_id {}: {}", cluster_id, e.what());
        throw Error("Failed to load cluster note");
    }
    // A cluster with no note row gives nullopt rather than a note of empty texts, so callers can
    // tell "no note" from "empty note".
    if (!row) return std::nullopt;
    return ClusterNote{
        .cluster_address = row->get_string(0).value_or(""),
        .additional_notes = row->get_string(1).value_or(""),
        .site_contact = row->get_string(2).value_or(""),
        .site_id = row->get_string(3).value_or(""),
        .site_phone_number = row->get_string(4).value_or(""),
        .access_policy = row->get_string(5).value_or(""),
    };
}

void ClusterNote::create(db::Tx& tx, std::uint64_t cluster_id, const std::optional<std::string>& cluster_address,
                         const std::optional<std::string>& additional_notes,
                         const std::optional<std::string>& site_contact, const std::optional<std::string>& site_id,
                         const std::optional<std::string>& site_phone_number,
                         const std::optional<std::string>& access_policy) {
    try {
        // Each absent optional binds as "", so create with every argument absent stores the same
        // row as create with six empty texts.
        tx.exec(
            "INSERT INTO cluster_notes ( cluster_id, cluster_address, additional_notes, site_contact, site_id, "
            "site_phone_number, access_policy ) VALUES (?,?,?,?,?,?,?)",
            cluster_id, cluster_address.value_or(""), additional_notes.value_or(""), site_contact.value_or(""),
            site_id.value_or(""), site_phone_number.value_or(""), access_policy.value_or(""));
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterNote::create insert failed for cluster_id {}: {}", cluster_id, e.what());
        throw Error("Failed to create note");
    }
}

// All six columns are overwritten from `note`, including empty ones, so a caller changing one
// field must pass the others as currently stored.
void ClusterNote::set_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id, const ClusterNote& note) {
    try {
        // One statement for a cluster with or without a note: an update that finds nothing to change reports no
        // row, and a check read after it would miss a note that another request has inserted but not yet
        // committed.
        tx.exec(
            "INSERT INTO cluster_notes ( cluster_id, cluster_address, additional_notes, site_contact, site_id, "
            "site_phone_number, access_policy ) VALUES (?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE cluster_address = "
            "VALUES(cluster_address), additional_notes = VALUES(additional_notes), site_contact = "
            "VALUES(site_contact), site_id = VALUES(site_id), site_phone_number = VALUES(site_phone_number), "
            "access_policy = VALUES(access_policy)",
            cluster_id, note.cluster_address, note.additional_notes, note.site_contact, note.site_id,
            note.site_phone_number, note.access_policy);
    } catch (const db::DbError& e) {
        JIX_LOG("ClusterNote::set_by_cluster_id update failed for cluster_id {}: {}", cluster_id, e.what());
        // The same message covers both the insert and the update path of the upsert.
        throw Error("Failed to update note");
    }
}

// Each field maps to the key of the same name. Empty texts stay empty strings, never null, so a
// reader sees every key on every note.
nlohmann::json ClusterNote::to_json() const {
    return {
        {"cluster_address", cluster_address},     {"additional_notes", additional_notes},
        {"site_contact", site_contact},           {"site_id", site_id},
        {"site_phone_number", site_phone_number}, {"access_policy", access_policy},
    };
}

}  // namespace jix
