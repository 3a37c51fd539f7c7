// Creation, update, listings and counts of clusters. The settings handlers are in cluster_settings_handlers.cpp.
#include "corvane/handlers/cluster_handlers.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_container_config.hpp"
#include "jixshared/records/cluster_default_web_access.hpp"
#include "jixshared/records/cluster_note.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/node_specs.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"

namespace corvane {

using jix::Cluster;
using jix::Error;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// Shortest cluster name the update, the name check and the lookup by name accept, in bytes of its UTF-8 text.
constexpr std::size_t MIN_CLUSTER_NAME_BYTES = 3;

// Counts bytes, not characters: "ab" is too short, while "äb" (two bytes for ä plus one for b,
// three in all) passes.
bool name_too_short(const std::string& name) {
    return name.size() < MIN_CLUSTER_NAME_BYTES;
}

// Logs why a time zone was refused; the caller throws its own short text.
void log_invalid_time_zone(const std::string& tz) {
    JIX_LOG("Invalid timezone '{}'. Must be IANA format like: UTC, America/New_York, Europe/London", tz);
}

// The flag of a cluster already found within the caller's project. A failing read must not fail the reply the
// flag decorates: the record logged it, and the browser shows false.
bool images_on_shared_or_false(jix::db::Tx& tx, const std::string& cluster_uuid) {
    try {
        // Only jix::Error becomes false; any other exception still propagates and fails the
        // request.
        return jix::ClusterContainerConfig::get_images_on_shared_by_cluster_uuid(tx, cluster_uuid);
    } catch (const Error&) {
        return false;
    }
}

// The flags of every cluster of the scope by cluster_id, none when the read fails (the record logged it).
std::unordered_map<std::uint64_t, bool> images_on_shared_or_false(jix::db::Tx& tx, jix::ClusterScope scope) {
    try {
        return jix::ClusterContainerConfig::get_images_on_shared_by_scope(tx, scope);
    } catch (const Error&) {
        // An empty map makes build_clusters_json report false for every cluster, because a cluster
        // with no entry reads as false.
        return {};
    }
}

}  // namespace

std::string csv_escape(std::string_view text) {
    // A spreadsheet reads a cell that begins like a formula as one; the apostrophe makes it plain text.
    std::string cell;
    // The test looks at the text's first byte before any quoting, so the apostrophe ends up inside
    // the quotes: "=SUM(A1)" becomes '=SUM(A1) with no quotes, and "-5,3" becomes "'-5,3" in
    // quotes because of the comma.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) cell = "'";
    cell.append(text);
    // A cell without a comma, quote, line feed or carriage return needs no enclosing quotes and is
    // returned as it is.
    if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        // Each double quote is written twice, so a"b becomes "a""b" once the enclosing quotes are
        // added.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

json ClusterHandlers::create_cluster(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_name = json_util::get_string(body, "/cluster_name", "create_cluster");
    const auto cluster_descr = json_util::get_string(body, "/cluster_descr", "create_cluster");
    const std::uint8_t node_cnt = json_util::get_u8(body, "/node_cnt", "create_cluster");
    const auto cluster_tz = json_util::get_string(body, "/cluster_tz", "create_cluster");
    // The zone is checked before anything is stored, so a refused zone leaves no cluster behind
    // even before the rollback.
    if (!Cluster::is_valid_time_zone(cluster_tz)) {
        log_invalid_time_zone(cluster_tz);
        throw Error("Invalid timezone (use IANA format, e.g. UTC, America/New_York)");
    }

    // The UUID is made here, not by the database, so it can be returned to the caller without
    // reading it back.
    const auto cluster_uuid = jix::random::uuid_v4();
    const auto cluster_id =
        Cluster::store_as_new(tx, cluster_name, cluster_descr, cluster_uuid, user.project_id, cluster_tz);
    // The default reboot schedule takes the same zone the cluster was stored with.
    jix::ClusterRebootSchedule::new_cluster_default(cluster_id, cluster_tz).store(tx);
    // Nodes get indexes 0 to node_cnt-1; a node_cnt of 0 gives a cluster with no nodes.
    for (std::uint64_t index = 0; index < node_cnt; ++index) jix::Node::store_as_new(tx, cluster_id, index);
    // All six note texts start absent, so the note getter finds a row for every new cluster.
    jix::ClusterNote::create(tx, cluster_id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt);
    jix::ClusterContainerConfig::create(tx, cluster_id);
    jix::ClusterDefaultWebAccess::create(tx, cluster_id);
    return {{"cluster_uuid", cluster_uuid}};
}

json ClusterHandlers::update_cluster(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "update_cluster");
    const auto cluster_name = json_util::get_string(body, "/cluster_name", "update_cluster");
    const auto cluster_descr = json_util::get_string(body, "/cluster_descr", "update_cluster");
    const auto cluster_tz = json_util::get_string(body, "/cluster_tz", "update_cluster");
    if (!Cluster::is_valid_time_zone(cluster_tz)) {
        log_invalid_time_zone(cluster_tz);
        throw Error("Invalid timezone");
    }
    // The length is checked only after the zone, so a request that is bad in both ways is refused
    // for its zone.
    if (name_too_short(cluster_name)) {
        JIX_LOG("Cluster name must be at least 3 characters long");
        throw Error("Cluster name too short");
    }

    // The lookup throws for an unknown UUID or one of another project before any lock is taken.
    const auto cluster_id = Cluster::get_cluster_id_by_uuid(tx, cluster_uuid, user.project_id);
    // Renames in one project take turns, each checking the names as the one before left them.
    Cluster::lock_names_of_project(tx, user.project_id);
    // The cluster's own id is passed as the one to leave out, so saving it under its current name
    // is not a clash.
    if (Cluster::exists_by_name(tx, cluster_name, user.project_id, cluster_id, jix::db::Read::for_update)) {
        JIX_LOG("A cluster with name '{}' already exists in this project", cluster_name);
        throw Error("Cluster name already exists");
    }
    Cluster::update_by_id(tx, cluster_name, cluster_descr, cluster_tz, cluster_id, user.project_id);
    return {{"success", true}, {"cluster_uuid", cluster_uuid}};
}

json ClusterHandlers::check_cluster_name_if_existing(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_name = json_util::get_string(body, "/cluster_name", "check_cluster_name");
    const auto exclude_uuid = json_util::get_opt_string(body, "/exclude_cluster_uuid");
    std::optional<std::uint64_t> exclude_id;
    // The excluded UUID is resolved before the length check, so an unknown one is refused even
    // when the name is too short.
    if (exclude_uuid) exclude_id = Cluster::get_cluster_id_by_uuid(tx, *exclude_uuid, user.project_id);
    if (name_too_short(cluster_name)) throw Error("Cluster name too short");
    // This read takes no lock, so the answer can be out of date by the time an update runs;
    // update_cluster checks again under its lock.
    const bool exists = Cluster::exists_by_name(tx, cluster_name, user.project_id, exclude_id);
    return {{"cluster_name", cluster_name}, {"exists", exists}};
}

json ClusterHandlers::get_cluster_by_uuid(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_uuid = json_util::get_string(body, "/cluster_uuid", "get_cluster_by_uuid");
    const bool with_specs = json_util::get_opt_bool(body, "/with_specs").value_or(false);
    // Specifications are left out unless the body asks for them with a true with_specs.
    auto cluster = Cluster::get_by_uuid(tx, cluster_uuid, user.project_id, with_specs);
    cluster["images_on_shared"] = images_on_shared_or_false(tx, cluster_uuid);
    return cluster;
}

json ClusterHandlers::get_cluster_by_name(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto cluster_name = json_util::get_string(body, "/cluster_name", "get_cluster_by_name");
    // A short name is refused before any query, so it never reaches the database.
    if (name_too_short(cluster_name)) throw Error("Cluster name too short");
    auto cluster = Cluster::get_by_name(tx, cluster_name, user.project_id);
    // The UUID comes from the found cluster's object, since the request carried only the name.
    cluster["images_on_shared"] = images_on_shared_or_false(tx, cluster.at("cluster_uuid").get<std::string>());
    return cluster;
}

json ClusterHandlers::get_clusters_by_project(jix::db::Tx& tx, const jix::Auth& auth, const json& /*body*/) {
    const auto user = auth.user_or_err();
    // The scope and the rows both come from the same project, which build_clusters_json needs to
    // join them correctly.
    return build_clusters_json(tx, jix::ClusterScope::project(user.project_id),
                               Cluster::get_by_project(tx, user.project_id));
}

json ClusterHandlers::get_clusters_by_entity(jix::db::Tx& tx, const jix::Auth& auth, const json& /*body*/) {
    const auto user = auth.user_or_err();
    // As for the project list, but the scope and the rows cover every project of the caller's
    // entity.
    return build_clusters_json(tx, jix::ClusterScope::entity(user.entity_id),
                               Cluster::get_by_entity(tx, user.entity_id));
}

json ClusterHandlers::build_clusters_json(jix::db::Tx& tx, jix::ClusterScope scope,
                                          const std::vector<jix::ClusterListRow>& rows) {
    json clusters = json::array();
    // An empty list returns before the three scope-wide reads, so a scope with no clusters costs
    // no further statement.
    if (rows.empty()) return {{"clusters", std::move(clusters)}};
    const auto nodes_by_cluster = jix::Node::get_nodes_by_scope(tx, scope);
    const auto specs_by_node = jix::NodeSpecs::get_by_scope(tx, scope);
    const auto images_on_shared = images_on_shared_or_false(tx, scope);
    for (const auto& row : rows) {
        json nodes = json::array();
        // A cluster with no entry in the node map is listed with an empty nodes array.
        if (const auto listed = nodes_by_cluster.find(row.cluster_id); listed != nodes_by_cluster.end()) {
            for (const auto& node : listed->second) {
                auto entry = node.to_config_json();
                const auto specs = specs_by_node.find(node.node_id);
                // A node without stored specifications gets "specs": null rather than being left
                // out.
                entry["specs"] = specs != specs_by_node.end() ? specs->second.build_node_specs_json() : json(nullptr);
                nodes.push_back(std::move(entry));
            }
        }
        // A cluster missing from the flag map, for example because the flag read failed, is listed
        // with images_on_shared false.
        const auto flag = images_on_shared.find(row.cluster_id);
        clusters.push_back({
            {"cluster_uuid", row.cluster_uuid},
            {"cluster_name", row.cluster_name},
            {"cluster_descr", row.cluster_descr},
            {"cluster_tz", row.cluster_tz},
            {"velmorfs_config", row.velmorfs_config != 0},
            {"images_on_shared", flag != images_on_shared.end() && flag->second},
            {"cluster_ip", row.cluster_ip ? json(*row.cluster_ip) : json(nullptr)},
            {"warning_nodes", row.warning_nodes},
            {"critical_nodes", row.critical_nodes},
            {"normal_nodes", row.normal_nodes},
            // Unix seconds, kept at 64 bits end to end.
            {"last_updated", row.last_updated},
            {"last_seen_tstamp", row.last_seen_tstamp},
            {"nodes", std::move(nodes)},
        });
    }
    return {{"clusters", std::move(clusters)}};
}

json ClusterHandlers::get_clusters_count(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto scope = json_util::get_string(body, "/scope", "get_clusters_count");
    // The time is read once and used for the online count, so whichever branch runs measures
    // against the same moment.
    const std::int64_t now = jix::now_unix();
    std::uint64_t count = 0;
    std::uint64_t online = 0;
    // Only the exact text "all" selects the whole entity; any other value is taken as a project
    // UUID and looked up within the caller's entity.
    if (scope == "all") {
        count = Cluster::get_clusters_count_by_entity_id(tx, user.entity_id);
        online = Cluster::get_online_clusters_count_by_entity_id(tx, user.entity_id, now);
    } else {
        // The total and the online count are two separate statements, each limited to the caller's
        // entity.
        count = Cluster::get_clusters_count_by_project_uuid(tx, scope, user.entity_id);
        online = Cluster::get_online_clusters_count_by_project_uuid(tx, scope, user.entity_id, now);
    }
    return {{"clusters_count", count}, {"clusters_online", online}};
}

}  // namespace corvane
