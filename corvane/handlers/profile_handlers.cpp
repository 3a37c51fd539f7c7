/*
 * Browser handlers that read and change profiles and their assignments to clusters. Each handler
 * requires a user caller, reads its arguments from the body, and calls jix::Profile or
 * jix::Profile2Cluster with the user's project_id (the count uses the entity_id instead). A
 * jix::Error thrown by those calls is logged with its detail and rethrown as a fixed text.
 * Argument reads sit outside the try blocks, so their errors reach the client unchanged.
 */
#include "corvane/handlers/profile_handlers.hpp"

#include <string>
#include <vector>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"

namespace corvane {

using jix::Error;
using jix::Profile;
using jix::Profile2Cluster;
using nlohmann::json;
namespace json_util = jix::json_util;

// The body is ignored; the project comes from the caller alone.
json ProfileHandlers::get_profiles(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    const auto user = auth.user_or_err();
    std::vector<Profile> profiles;
    try {
        profiles = Profile::get_by_project_id(tx, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("get_profiles: failed to load profiles for project_id {}: {}", user.project_id, e.what());
        throw Error("Failed to load profiles");
    }
    auto list = json::array();
    // Profiles are listed in the order get_by_project_id returns them, each serialised by its own
    // to_json.
    for (const auto& profile : profiles) list.push_back(profile.to_json());
    return {{"profiles", std::move(list)}};
}

json ProfileHandlers::get_profile_details(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    JIX_LOG("Trying to get profile details");
    // Read before the try, so a missing `/profile_uuid` throws the reader's error rather than
    // "Failed to load profile details".
    const auto profile_uuid = json_util::get_string(body, "/profile_uuid", "get_profile_details");
    JIX_LOG("Trying to get profile details for profile {} (project_id={})", profile_uuid, user.project_id);
    try {
        return Profile::get_by_profile_uuid(tx, profile_uuid, user.project_id).to_json();
    } catch (const Error& e) {
        JIX_LOG("get_profile_details: failed to load profile '{}' for project_id {}: {}", profile_uuid, user.project_id,
                e.what());
        throw Error("Failed to load profile details");
    }
}

json ProfileHandlers::create_profile(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    JIX_LOG("Trying to create profile for entity_id {}, project_id {}", user.entity_id, user.project_id);
    const auto profile_name = json_util::get_string(body, "/profile_name", "ProfileHandlers::create_profile");
    // An absent description is passed on as an empty optional, not as an empty string.
    const auto profile_descr = json_util::get_opt_string(body, "/profile_descr");
    try {
        const auto profile = Profile::create(tx, profile_name, profile_descr, user.project_id);
        // Only the new UUID and the name are returned, not the whole profile.
        return {{"profile_uuid", profile.profile_uuid}, {"profile_name", profile.profile_name}};
    } catch (const Error& e) {
        JIX_LOG("create_profile: failed to create profile for project_id {}: {}", user.project_id, e.what());
        throw Error("Failed to create profile");
    }
}

json ProfileHandlers::assign_to_cluster(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto profile_uuid = json_util::get_string(body, "/profile_uuid", "assign_profile");
    // All six lists are read before anything is written; matching their lengths is left to
    // assign_to_clusters.
    const auto cluster_uuids = json_util::get_strict_string_array(body, "/cluster_uuids", "assign_profile");
    const auto version_tags = json_util::get_strict_u64_array(body, "/version_tags", "assign_profile");
    const auto priorities = json_util::get_strict_u64_array(body, "/priorities", "assign_profile");
    const auto cluster_scales = json_util::get_strict_f64_array(body, "/cluster_scales", "assign_profile");
    const auto node_scales = json_util::get_strict_f64_array(body, "/node_scales", "assign_profile");
    try {
        Profile2Cluster::assign_to_clusters(tx, profile_uuid, user.project_id, cluster_uuids, version_tags, priorities,
                                            cluster_scales, node_scales);
    } catch (const Error& e) {
        JIX_LOG("assign_to_cluster: failed to assign profile '{}' to clusters {} (project_id={}): {}", profile_uuid,
                jix::quoted_list(cluster_uuids), user.project_id, e.what());
        throw Error("Failed to assign profile to clusters");
    }
    // An empty object, not `{"success": true}` as in other handlers.
    return json::object();
}

json ProfileHandlers::unassign_from_cluster(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto profile_uuid = json_util::get_string(body, "/profile_uuid", "assign_profile");
    const auto cluster_uuids = json_util::get_strict_string_array(body, "/cluster_uuids", "assign_profile");
    try {
        // The profile and clusters are resolved inside unassign_from_clusters within the caller's
        // project.
        Profile2Cluster::unassign_from_clusters(tx, profile_uuid, user.project_id, cluster_uuids);
    } catch (const Error& e) {
        JIX_LOG("unassign_from_cluster: failed to unassign profile '{}' from clusters {} (project_id={}): {}",
                profile_uuid, jix::quoted_list(cluster_uuids), user.project_id, e.what());
        throw Error("Failed to unassign profile from clusters");
    }
    return json::object();
}

json ProfileHandlers::get_p2c_profiles_by_cluster_uuid(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_p2c_profiles_by_cluster_uuid");
    JIX_LOG("Trying to get profiles for cluster {} (project_id={})", cluster_uuid, user.project_id);
    std::vector<Profile2Cluster::AssignedProfile> assigned;
    try {
        // A cluster of another project fails here as an unknown cluster would.
        assigned = Profile2Cluster::get_p2c_by_cluster_uuid(tx, cluster_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("get_p2c_profiles_by_cluster_uuid: failed to load profiles for cluster '{}' (project_id={}): {}",
                cluster_uuid, user.project_id, e.what());
        throw Error("Failed to load profiles for cluster");
    }
    auto profiles = json::array();
    for (const auto& p : assigned) {
        // Each assignment is a three-element array, not an object: for example `["<uuid>", "Web",
        // null]` when there is no description.
        profiles.push_back(
            json::array({p.profile_uuid, p.profile_name, p.profile_descr ? json(*p.profile_descr) : json(nullptr)}));
    }
    return {{"profiles", std::move(profiles)}};
}

json ProfileHandlers::get_profiles_count(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto scope = json_util::get_string(body, "/scope", "get_profiles_count");
    // Only the exact string "all" counts the whole entity; anything else, "ALL" included, is
    // looked up as a project UUID. These calls are outside any try, so their errors pass through
    // unchanged.
    const std::uint64_t count = scope == "all" ? Profile::get_profiles_count_by_entity_id(tx, user.entity_id)
                                               : Profile::get_profiles_count_by_project_uuid(tx, scope, user.entity_id);
    return {{"profiles_count", count}};
}

}  // namespace corvane
