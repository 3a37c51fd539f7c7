/*
 * Stores a project's profiles and their links to clusters (table profiles2clusters), and builds
 * their JSON. A Profile is read with its cluster assignments and workload links attached. For one
 * profile, with_links runs one query for each kind of link. For all of a project's profiles, two
 * project-wide reads are split by profile_id instead. Assignment and unassignment resolve the
 * profile and every cluster UUID within the project before writing, so an unknown UUID ends the
 * call with no link changed.
 */
#include "jixshared/records/profile.hpp"

#include <cmath>
#include <unordered_map>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"

namespace jix {
namespace {

// No row, or a NULL count, reads as 0.
std::uint64_t profile_count_of(const std::optional<db::Row>& row) {
    return row ? row->get_u64(0).value_or(0) : 0;
}

// JSON numbers cannot be NaN or infinite, so NaN and ±infinity become null, while 1.5 stays 1.5.
nlohmann::json finite_or_null(double value) {
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// An assignment from a row of cluster_id, cluster_uuid, cluster_name, version_tag, priority, cluster_scale,
// node_scale.
Profile2Cluster assignment_of(const db::Row& row) {
    // Columns 0 to 6 must match the SELECT lists of both assignment readers; profile_id, column 7
    // of the project-wide reader, is read there. The casts keep the bits, so a stored -1 reads as
    // 18446744073709551615.
    return Profile2Cluster{
        .cluster_id = row.get_u64(0).value_or(0),
        .cluster_uuid = row.get_string(1).value_or(""),
        .cluster_name = row.get_string(2).value_or(""),
        // BIGINT columns holding what the browser sent as unsigned numbers.
        .version_tag = static_cast<std::uint64_t>(row.get_i64(3).value_or(0)),
        .priority = static_cast<std::uint64_t>(row.get_i64(4).value_or(0)),
        .cluster_scale = row.get_f64(5).value_or(0),
        .node_scale = row.get_f64(6).value_or(0),
    };
}

// Completes a profile read from its row with its assignments and its workloads.
Profile with_links(db::Tx& tx, Profile profile) {
    // This costs two more queries per profile; get_by_project_id avoids that for many profiles by
    // reading the links project-wide.
    profile.clusters = Profile2Cluster::get_p2c_by_profile_id(tx, profile.profile_id);
    profile.workloads = Workload2Profile::get_workloads2profile_by_profile_id(tx, profile.profile_id);
    return profile;
}

// The ids of the project's clusters named by `cluster_uuids`, in their order; the first unknown one ends the call
// with its lookup's error.
std::vector<std::uint64_t> cluster_ids_of(db::Tx& tx, const std::vector<std::string>& cluster_uuids,
                                          std::uint64_t project_id) {
    std::vector<std::uint64_t> cluster_ids;
    cluster_ids.reserve(cluster_uuids.size());
    for (const auto& cluster_uuid : cluster_uuids) {
        try {
            // A cluster of another project is not found either, because the lookup takes
            // project_id. The error is logged with the UUID and rethrown unchanged.
            cluster_ids.push_back(Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, project_id));
        } catch (const Error& e) {
            JIX_LOG("Could not get cluster for UUID {}: {}", cluster_uuid, e.what());
            throw;
        }
    }
    return cluster_ids;
}

}  // namespace

std::vector<Profile2Cluster> Profile2Cluster::get_p2c_by_profile_id(db::Tx& tx, std::uint64_t profile_id) {
    try {
        // The comma join is an inner join on cluster_id, so a link whose cluster has no row is not
        // returned. There is no ORDER BY, so rows come in the database's order.
        const auto rows = tx.query(
            "SELECT c.cluster_id, c.cluster_uuid, c.cluster_name, p2c.version_tag, p2c.priority, p2c.cluster_scale, "
            "p2c.node_scale FROM clusters c, profiles2clusters p2c WHERE c.cluster_id = p2c.cluster_id AND "
            "p2c.profile_id=?",
            profile_id);
        std::vector<Profile2Cluster> assignments;
        assignments.reserve(rows.size());
        for (const auto& row : rows) assignments.push_back(assignment_of(row));
        return assignments;
    } catch (const Error& e) {
        JIX_LOG("Could not Profile2Cluster::get_p2c_by_profile_id for profile_id {}: {}", profile_id, e.what());
        throw Error("Failed to get assigned clusters for profile");
    }
}

std::unordered_map<std::uint64_t, std::vector<Profile2Cluster>> Profile2Cluster::get_p2c_by_project_id(
    db::Tx& tx, std::uint64_t project_id) {
    try {
        // The link table is read first and in its own order, as the reader of one profile's links reads it (it
        // has no key to order by); the profile and the cluster are looked up by their keys.
        const auto rows = tx.query(
            "SELECT STRAIGHT_JOIN c.cluster_id, c.cluster_uuid, c.cluster_name, p2c.version_tag, p2c.priority, "
            "p2c.cluster_scale, p2c.node_scale, p2c.profile_id FROM profiles2clusters p2c JOIN profiles p ON "
            "p.profile_id = p2c.profile_id JOIN clusters c ON c.cluster_id = p2c.cluster_id WHERE p.project_id = ?",
            project_id);
        std::unordered_map<std::uint64_t, std::vector<Profile2Cluster>> by_profile;
        // Each profile's vector keeps the relative order of its rows. A profile without links gets
        // no entry, and get_by_project_id then leaves its list empty.
        for (const auto& row : rows) by_profile[row.get_u64(7).value_or(0)].push_back(assignment_of(row));
        return by_profile;
    } catch (const Error& e) {
        JIX_LOG("Could not Profile2Cluster::get_p2c_by_project_id for project_id {}: {}", project_id, e.what());
        throw Error("Failed to get assigned clusters for profile");
    }
}

std::vector<Profile2Cluster::AssignedProfile> Profile2Cluster::get_p2c_by_cluster_uuid(db::Tx& tx,
                                                                                       std::string_view cluster_uuid,
                                                                                       std::uint64_t project_id) {
    // An unknown UUID throws through this lookup. The query below is not wrapped, so its database
    // errors reach the caller unlogged here.
    const std::uint64_t cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, project_id);
    const auto rows = tx.query(
        "SELECT p.profile_uuid, p.profile_name, p.profile_descr FROM profiles p JOIN profiles2clusters p2c ON "
        "p.profile_id = p2c.profile_id WHERE p2c.cluster_id = ?",
        cluster_id);
    std::vector<AssignedProfile> profiles;
    profiles.reserve(rows.size());
    for (const auto& row : rows) {
        // A NULL description stays nullopt here, while the Profile readers turn NULL into an empty
        // string.
        profiles.push_back(AssignedProfile{
            .profile_uuid = row.get_string(0).value_or(""),
            .profile_name = row.get_string(1).value_or(""),
            .profile_descr = row.get_string(2),
        });
    }
    return profiles;
}

void Profile2Cluster::assign_to_clusters(db::Tx& tx, std::string_view profile_uuid, std::uint64_t project_id,
                                         const std::vector<std::string>& cluster_uuids,
                                         const std::vector<std::uint64_t>& version_tags,
                                         const std::vector<std::uint64_t>& priorities,
                                         const std::vector<double>& cluster_scales,
                                         const std::vector<double>& node_scales) {
    const std::size_t n = cluster_uuids.size();
    // The five lists are parallel: entry i of each describes cluster i. An empty list is refused
    // too, unlike in unassign_from_clusters.
    if (n == 0 || version_tags.size() != n || priorities.size() != n || cluster_scales.size() != n ||
        node_scales.size() != n) {
        throw Error("Input list sizes do not match");
    }
    // Both lookups throw before any insert, so a missing profile or an unknown cluster UUID leaves
    // the links unchanged.
    const auto profile = Profile::get_by_profile_uuid(tx, profile_uuid, project_id);
    const auto cluster_ids = cluster_ids_of(tx, cluster_uuids, project_id);
    try {
        // There is one INSERT per cluster; if one fails, the rows inserted before it remain in the
        // transaction.
        for (std::size_t i = 0; i < n; ++i) {
            tx.exec(
                "INSERT INTO profiles2clusters (cluster_id, profile_id, version_tag, priority, cluster_scale, "
                "node_scale) VALUES (?, ?, ?, ?, ?, ?)",
                cluster_ids[i], profile.profile_id, version_tags[i], priorities[i], cluster_scales[i], node_scales[i]);
        }
    } catch (const db::DbError& e) {
        JIX_LOG("Could not assign profile to clusters, unable to execute batch insert: {}", e.what());
        throw Error("Failed to assign profile to clusters");
    }
}

void Profile2Cluster::unassign_from_clusters(db::Tx& tx, std::string_view profile_uuid, std::uint64_t project_id,
                                             const std::vector<std::string>& cluster_uuids) {
    // Nothing to change, so nothing is looked up either: the profile need not exist.
    if (cluster_uuids.empty()) return;
    const auto profile = Profile::get_by_profile_uuid(tx, profile_uuid, project_id);
    const auto cluster_ids = cluster_ids_of(tx, cluster_uuids, project_id);
    try {
        for (const auto cluster_id : cluster_ids) {
            // Deleting a link that does not exist affects no row and is not an error.
            tx.exec("DELETE FROM profiles2clusters WHERE profile_id = ? AND cluster_id = ?", profile.profile_id,
                    cluster_id);
        }
    } catch (const db::DbError& e) {
        JIX_LOG("Could not unassign clusters from profile, unable to execute batch delete: {}", e.what());
        throw Error("Failed to unassign profile from clusters");
    }
}

nlohmann::json Profile2Cluster::to_json() const {
    // version_tag and priority go out as unsigned numbers; cluster_id is left out.
    return {
        {"cluster_uuid", cluster_uuid},
        {"cluster_name", cluster_name},
        {"version_tag", version_tag},
        {"priority", priority},
        {"cluster_scale", finite_or_null(cluster_scale)},
        {"node_scale", finite_or_null(node_scale)},
    };
}

Profile Profile::create(db::Tx& tx, std::string_view name, const std::optional<std::string>& descr,
                        std::uint64_t project_id) {
    // The returned profile holds "" for an absent description, while the INSERT binds `descr`
    // itself. The UUID is generated here, not by the database.
    Profile profile{
        .profile_uuid = random::uuid_v4(),
        .profile_name = std::string(name),
        .profile_descr = descr.value_or(""),
        .project_id = project_id,
    };
    try {
        tx.exec("INSERT INTO profiles (profile_name, profile_descr, profile_uuid, project_id) VALUES (?,?,?,?)",
                profile.profile_name, descr, profile.profile_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not profile::create, unable to execute statement: {}", e.what());
        throw Error("Failed to create profile");
    }
    // A 0 id means no id came back, and it is treated as a failure. The new profile has no
    // clusters or workloads yet.
    profile.profile_id = tx.last_insert_id();
    if (profile.profile_id == 0) {
        JIX_LOG("Could not profile::create, unable to get insert_id: None");
        throw Error("Failed to create profile");
    }
    return profile;
}

std::vector<Profile> Profile::get_by_project_id(db::Tx& tx, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT p.profile_id, p.profile_uuid, p.profile_name, p.profile_descr FROM profiles p WHERE "
            "p.project_id=?",
            project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not profile::get_by_project_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get profiles");
    }
    std::vector<Profile> profiles;
    // A project without profiles returns before the two link queries.
    if (rows.empty()) return profiles;
    // The links of all the project's profiles at once, in the order the readers of one profile's links give them.
    auto clusters = Profile2Cluster::get_p2c_by_project_id(tx, project_id);
    auto workloads = Workload2Profile::get_workloads2profile_by_project_id(tx, project_id);
    profiles.reserve(rows.size());
    // The profile query has no ORDER BY, so profiles come in the database's order.
    for (const auto& row : rows) {
        Profile profile{
            .profile_id = row.get_u64(0).value_or(0),
            .profile_uuid = row.get_string(1).value_or(""),
            .profile_name = row.get_string(2).value_or(""),
            .profile_descr = row.get_string(3).value_or(""),
            .project_id = project_id,
        };
        if (auto found = clusters.find(profile.profile_id); found != clusters.end())
            profile.clusters = std::move(found->second);
        if (auto found = workloads.find(profile.profile_id); found != workloads.end())
            profile.workloads = std::move(found->second);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

Profile Profile::get_by_profile_uuid(db::Tx& tx, std::string_view profile_uuid, std::uint64_t project_id) {
    std::vector<db::Row> rows;
    try {
        rows = tx.query(
            "SELECT p.profile_id, p.project_id, p.profile_name, p.profile_descr FROM profiles p WHERE "
            "p.profile_uuid=? AND p.project_id=?",
            profile_uuid, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not profile::get_by_uuid, unable to execute statement: {}", e.what());
        throw Error("Failed to get profiles");
    }
    // Zero rows and more than one row are both refused with the same message, and the log says "No
    // such profile" either way.
    if (rows.size() != 1) {
        JIX_LOG("No such profile {}", profile_uuid);
        throw Error("Failed to get profiles");
    }
    const auto& row = rows.front();
    // profile_uuid is taken from the argument, since the query matched on it.
    return with_links(tx, Profile{
                              .profile_id = row.get_u64(0).value_or(0),
                              .profile_uuid = std::string(profile_uuid),
                              .profile_name = row.get_string(2).value_or(""),
                              .profile_descr = row.get_string(3).value_or(""),
                              .project_id = row.get_u64(1).value_or(0),
                          });
}

std::uint64_t Profile::get_profiles_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id) {
    // Counts over every project of the entity. The query is not wrapped, so a database error
    // reaches the caller unlogged here.
    return profile_count_of(tx.query_first(
        "SELECT COUNT(*) FROM profiles pr JOIN projects p ON pr.project_id = p.project_id WHERE p.entity_id=?",
        entity_id));
}

std::uint64_t Profile::get_profiles_count_by_project_uuid(db::Tx& tx, std::string_view project_uuid,
                                                          std::uint64_t entity_id) {
    // The count is taken for the project id that the lookup returns for this UUID within the
    // entity.
    const std::uint64_t project_id = Project::get_id_by_uuid_in_entity(tx, project_uuid, entity_id);
    return profile_count_of(tx.query_first("SELECT COUNT(*) FROM profiles WHERE project_id=?", project_id));
}

nlohmann::json Profile::to_json() const {
    // Empty link lists become empty JSON arrays, never null; profile_id and project_id are not
    // emitted.
    auto clusters_json = nlohmann::json::array();
    for (const auto& c : clusters) clusters_json.push_back(c.to_json());
    auto workloads_json = nlohmann::json::array();
    for (const auto& w : workloads) workloads_json.push_back(w.to_json());
    return {
        {"profile_uuid", profile_uuid},           {"profile_name", profile_name},
        {"profile_descr", profile_descr},         {"clusters", std::move(clusters_json)},
        {"workloads", std::move(workloads_json)},
    };
}

}  // namespace jix
