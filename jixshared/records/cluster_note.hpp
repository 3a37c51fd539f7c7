// The site note of a cluster (table `cluster_notes`): six free texts the operators keep about where a cluster stands
// and how it is reached. A cluster has at most one note; a new cluster gets one of six empty texts. Notes are never
// deleted. The record holds no cluster id: callers always know it, and resolved it within the caller's project.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"

namespace jix {

struct ClusterNote {
    // Stored exactly as given, never trimmed; an empty text is a field not filled in. Lengths are checked by the
    // caller (the columns hold 255, 1024, 50, 50, 50 and 1024 characters).
    std::string cluster_address;
    std::string additional_notes;
    std::string site_contact;
    std::string site_id;
    std::string site_phone_number;
    std::string access_policy;

    bool operator==(const ClusterNote&) const = default;

    // The note of the cluster, or nullopt when it has none. Throws "Failed to load cluster note" (one task-log line)
    // when the database fails.
    static std::optional<ClusterNote> get_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id);
    // Inserts the cluster's note; absent texts are stored empty. Throws "Failed to create note" (one task-log line)
    // when the insert fails, also when the cluster already has a note.
    static void create(db::Tx& tx, std::uint64_t cluster_id, const std::optional<std::string>& cluster_address,
                       const std::optional<std::string>& additional_notes,
                       const std::optional<std::string>& site_contact, const std::optional<std::string>& site_id,
                       const std::optional<std::string>& site_phone_number,
                       const std::optional<std::string>& access_policy);
    // Replaces the cluster's note with `note`, inserting it when the cluster has none yet. Saving the values already
    // stored succeeds and keeps the one row, also when concurrent requests save the cluster's first note. Throws
    // "Failed to update note" (one task-log line) when the statement fails.
    static void set_by_cluster_id(db::Tx& tx, std::uint64_t cluster_id, const ClusterNote& note);

    // {"access_policy", "additional_notes", "cluster_address", "site_contact", "site_id", "site_phone_number"}.
    nlohmann::json to_json() const;
};

}  // namespace jix
