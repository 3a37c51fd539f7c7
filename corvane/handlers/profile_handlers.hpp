// The browser methods on profiles: listing and reading them, creating one, assigning it to clusters of the same
// project and taking it off them, the profiles of one cluster, and the count.
//
// Each handler takes a user caller and works in the caller's current project: a profile or cluster of another
// project answers exactly like an unknown UUID. A required argument that is missing or of the wrong kind throws
// "Invalid Input". The handlers replace the inner error by their own short text (the inner one goes to the task
// log), so the client never learns why a lookup failed; only the count passes its project lookup's text on.
#pragma once

#include <nlohmann/json.hpp>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct ProfileHandlers {
    // w_get_profiles: {"profiles": [profile, ...]} of the current project, each with its clusters and workloads.
    // Throws "Failed to load profiles".
    static nlohmann::json get_profiles(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_profile_details: `/profile_uuid`. The profile object itself. Throws "Failed to load profile details".
    static nlohmann::json get_profile_details(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_create_profile: `/profile_name` (stored as sent, not checked), optional `/profile_descr`. Returns
    // {"profile_name", "profile_uuid"}. Throws "Failed to create profile".
    static nlohmann::json create_profile(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_assign_profile_to_cluster: `/profile_uuid` and the parallel lists `/cluster_uuids`, `/version_tags`,
    // `/priorities`, `/cluster_scales`, `/node_scales` (one assignment per position, added beside any existing
    // one). Returns {}. Throws "Failed to assign profile to clusters" for lists of unequal or no length, an unknown
    // profile or cluster, or a failed insert.
    static nlohmann::json assign_to_cluster(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_unassign_profile_from_cluster: `/profile_uuid`, `/cluster_uuids`; removes every assignment of the profile
    // to those clusters. An empty list succeeds without any lookup. Returns {}. Throws "Failed to unassign profile
    // from clusters".
    static nlohmann::json unassign_from_cluster(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_p2c_by_cluster_uuid: `/cluster_uuid`. {"profiles": [[uuid, name, description or null], ...]}, one per
    // assignment. Throws "Failed to load profiles for cluster".
    static nlohmann::json get_p2c_profiles_by_cluster_uuid(jix::db::Tx& tx, const jix::Auth& auth,
                                                           const nlohmann::json& body);
    // w_get_profiles_count: `/scope` is "all" (byte for byte) for the caller's entity, or a project UUID of the
    // caller's entity ("No project" for any other, the projects of other entities included). Returns
    // {"profiles_count"}.
    static nlohmann::json get_profiles_count(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
