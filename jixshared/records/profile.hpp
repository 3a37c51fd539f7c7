// Profiles (table `profiles`): named sets of workloads of one project, assigned to clusters of the same project
// (table `profiles2clusters`). Each assignment carries a version tag mask, which picks the unit versions the cluster
// runs, a priority and two scale factors for the instance counts. `profiles2clusters` has no key: assigning a
// profile to a cluster twice stores two assignments, and unassigning removes them all.
//
// Scoping, which handlers rely on:
//   get_by_profile_uuid, assign_to_clusters,       the caller's project in the same statement (profile and clusters):
//   unassign_from_clusters, get_p2c_by_cluster_uuid another project's reads exactly like an unknown one
//   get_by_project_id, get_p2c_by_project_id,      the given project or entity
//   counts
//   get_p2c_by_profile_id                          none: the id comes from a scoped lookup
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/workload2profile.hpp"

namespace jix {

// One assignment of a profile to a cluster.
struct Profile2Cluster {
    std::uint64_t cluster_id = 0;
    std::string cluster_uuid{};
    std::string cluster_name{};
    // As the browser sent them: no range or bit check.
    std::uint64_t version_tag = 0;
    std::uint64_t priority = 0;
    // Stored in single precision, read back as the shortest decimal of the stored float (0.1 reads 0.1).
    double cluster_scale = 0;
    double node_scale = 0;

    bool operator==(const Profile2Cluster&) const = default;

    // The profile's assignments, one per row (a repeated assignment twice), in database order. Throws "Failed to
    // get assigned clusters for profile" (one task-log line).
    static std::vector<Profile2Cluster> get_p2c_by_profile_id(db::Tx& tx, std::uint64_t profile_id);
    // The assignments of every profile of the project, by profile_id, each profile's in the order
    // get_p2c_by_profile_id gives them, in one statement. The same failure.
    static std::unordered_map<std::uint64_t, std::vector<Profile2Cluster>> get_p2c_by_project_id(
        db::Tx& tx, std::uint64_t project_id);

    // A profile assigned to a cluster, as the cluster's listing shows it.
    struct AssignedProfile {
        std::string profile_uuid;
        std::string profile_name;
        std::optional<std::string> profile_descr;

        bool operator==(const AssignedProfile&) const = default;
    };
    // The profiles assigned to the cluster with this UUID in the project, one per assignment row, in database order.
    // Throws the cluster lookup's "Failed to get cluster"; a failing query passes on as DbError.
    static std::vector<AssignedProfile> get_p2c_by_cluster_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                                std::uint64_t project_id);

    // Adds one assignment per position of the five parallel lists, never replacing an existing one. Throws "Input
    // list sizes do not match" (not logged, before any statement) when the lengths differ or are 0; the profile
    // lookup's error; the first failing cluster lookup's error (logged with its UUID; nothing written yet); "Failed
    // to assign profile to clusters" (one task-log line) when an insert fails.
    static void assign_to_clusters(db::Tx& tx, std::string_view profile_uuid, std::uint64_t project_id,
                                   const std::vector<std::string>& cluster_uuids,
                                   const std::vector<std::uint64_t>& version_tags,
                                   const std::vector<std::uint64_t>& priorities,
                                   const std::vector<double>& cluster_scales, const std::vector<double>& node_scales);
    // Removes every assignment of the profile to each listed cluster; a pair without one is no error. An empty list
    // succeeds at once without any lookup. Throws the profile lookup's error, the first failing cluster lookup's
    // error (logged with its UUID), "Failed to unassign profile from clusters" (one task-log line) when a delete
    // fails.
    static void unassign_from_clusters(db::Tx& tx, std::string_view profile_uuid, std::uint64_t project_id,
                                       const std::vector<std::string>& cluster_uuids);

    // {"cluster_name", "cluster_scale", "cluster_uuid", "node_scale", "priority", "version_tag"}; a scale that is
    // not finite is null.
    nlohmann::json to_json() const;
};

struct Profile {
    std::uint64_t profile_id = 0;
    std::string profile_uuid{};
    std::string profile_name{};
    // A NULL column reads as the empty text.
    std::string profile_descr{};
    std::uint64_t project_id = 0;
    std::vector<Profile2Cluster> clusters{};
    std::vector<Workload2Profile> workloads{};

    bool operator==(const Profile&) const = default;

    // Inserts a profile of the project with a fresh random UUID (the description NULL when absent; the name is not
    // checked). Returns it with its new id and no clusters or workloads. Throws "Failed to create profile" (one
    // task-log line).
    static Profile create(db::Tx& tx, std::string_view name, const std::optional<std::string>& descr,
                          std::uint64_t project_id);
    // The project's profiles in database order, each with its assignments and workloads: three statements however
    // many profiles there are. Throws "Failed to get profiles" (one task-log line), or the first failing nested
    // read's error; nothing is returned in part.
    static std::vector<Profile> get_by_project_id(db::Tx& tx, std::uint64_t project_id);
    // The profile with this UUID in the project, with its assignments and workloads. Throws "Failed to get profiles"
    // (one task-log line) unless exactly one row matches or when the database fails, or a nested read's error.
    static Profile get_by_profile_uuid(db::Tx& tx, std::string_view profile_uuid, std::uint64_t project_id);

    // Profiles of every project of the entity. A database failure passes on as DbError.
    static std::uint64_t get_profiles_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id);
    // Profiles of the project with this UUID when that project belongs to `entity_id`. Throws "No project" (one
    // task-log line) for an unknown UUID and for a project of another entity alike, "Failed to get project" when its
    // lookup fails; the count's failure passes on as DbError.
    static std::uint64_t get_profiles_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid,
                                                            std::uint64_t entity_id);

    // {"clusters", "profile_descr", "profile_name", "profile_uuid", "workloads"}.
    nlohmann::json to_json() const;
};

}  // namespace jix
