// The licence-usage export: every cluster of the installation with its node count, the version tags its profiles
// deploy and how many profiles, workloads and units reach it, as one CSV text. Administrators only; it reads and
// writes nothing else.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane/handlers/cluster_handlers.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/unit2workload.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Cluster;
using jix::Error;
using nlohmann::json;

json ClusterHandlers::export_license_usage_csv(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    const auto user = auth.user_or_err();
    bool is_admin = false;
    try {
        is_admin = jix::User::get_is_admin_by_user_id(tx, user.user_id);
    } catch (const Error& e) {
        JIX_LOG("export_license_usage_csv: failed admin check user_id={}: {}", user.user_id, e.what());
        throw Error("Failed to check permissions");
    }
    // The export spans every tenant of the installation: only an administrator may see it.
    if (!is_admin) throw Error("Permission denied");

    std::vector<jix::ClusterLicenseUsageRow> clusters;
    try {
        clusters = Cluster::get_all_license_usage(tx);
    } catch (const Error& e) {
        JIX_LOG("export_license_usage_csv: failed to load clusters: {}", e.what());
        throw Error("Failed to load clusters");
    }

    std::string csv =
        "Cluster UUID,Cluster Name,Cluster Status,Version,Last Seen,Node Count,Workload Count,Unit Count,Profile "
        "Count\n";
    // Each project's profiles are read once, however many clusters the project has.
    std::map<std::uint64_t, std::vector<jix::Profile>> profiles_by_project;
    for (const auto& cluster : clusters) {
        const auto node_count = jix::Node::get_nodes_count_by_cluster_id(tx, cluster.cluster_id);
        auto cached = profiles_by_project.find(cluster.project_id);
        if (cached == profiles_by_project.end())
            cached =
                profiles_by_project.emplace(cluster.project_id, jix::Profile::get_by_project_id(tx, cluster.project_id))
                    .first;

        std::uint64_t version = 0;
        std::uint64_t profile_count = 0;
        std::set<std::uint64_t> workload_ids;
        for (const auto& profile : cached->second) {
            // Only the profile's first assignment to this cluster counts.
            const auto assignment =
                std::ranges::find(profile.clusters, cluster.cluster_id, &jix::Profile2Cluster::cluster_id);
            if (assignment == profile.clusters.end()) continue;
            version |= assignment->version_tag;
            ++profile_count;
            for (const auto& workload : profile.workloads) workload_ids.insert(workload.workload_id);
        }
        std::set<std::string> unit_uuids;
        for (const auto workload_id : workload_ids)
            for (const auto& unit : jix::Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx, workload_id))
                unit_uuids.insert(unit.unit_uuid);

        csv += fmt::format("{},{},ACTIVE,{},{},{},{},{},{}\n", csv_escape(cluster.cluster_uuid),
                           csv_escape(cluster.cluster_name), version, cluster.last_seen_tstamp, node_count,
                           workload_ids.size(), unit_uuids.size(), profile_count);
    }
    return {{"csv", std::move(csv)}};
}

}  // namespace corvane
