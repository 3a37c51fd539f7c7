/*
 * Builds the configuration document that a node agent of a cluster fetches, and holds the two
 * helpers it uses to check the submitted addresses and to order the local management pages.
 * get_current_node_config_files first checks the node: its stored cluster must match the
 * authenticated one, and one submitted address must be among its own. It then builds the output in
 * steps: a cluster block with shared storage and note, one entry per node keyed by index, the
 * local node's block store for VelmorFS only, the page URLs when enabled, and a fixed TLS block.
 * All reads go through the one transaction, and nothing is written.
 */
#include "corvane/handlers/jix_ctl_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "jixshared/log/task_log.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_container_config.hpp"
#include "jixshared/records/cluster_note.hpp"
#include "jixshared/records/node.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/utf8.hpp"

namespace corvane {

using jix::Error;
using nlohmann::json;

namespace {

// What the agent is told about log uploads and where its logs live: fixed, whatever this server's own chunk limit is.
constexpr std::uint64_t LOG_MAX_UPLOAD_SIZE = 10'485'760;
// Sent to every node as it stands; nothing on this server reads it.
constexpr std::string_view LOG_DIR = "/var/log/velmord";
// Bit flags inside nfs_options. Only these two bits get names; any other set bit shows up only in
// the numeric "options" field.
constexpr std::uint32_t NFS_NOATIME = 0x1;
constexpr std::uint32_t NFS_HARD = 0x2;

// The caller never passes the None type. VelmorFS yields only its type, and every other type is
// written as NFS. Example: nfs_options 3 gives options_names ["noatime", "hard"], while 4 gives an
// empty list with "options" still 4. The server falls back to an empty text, but the caller has
// already rejected NFS without a server.
json node_shared_storage_json(const jix::ClusterSharedStorageConfig& storage) {
    if (storage.shared_storage_type == jix::SharedStorageType::VelmorFs) return {{"type", "velmorfs"}};
    json names = json::array();
    if (storage.nfs_options & NFS_NOATIME) names.push_back("noatime");
    if (storage.nfs_options & NFS_HARD) names.push_back("hard");
    return {{"type", "nfs"},
            {"server", storage.nfs_server.value_or("")},
            {"options", storage.nfs_options},
            {"options_names", std::move(names)}};
}

// The same block for every node: disabled, with empty PEM texts and an expiry of zero.
json node_tls_json() {
    return {{"enabled", false},
            {"ca_bundles_pem", json::array()},
            {"node_cert_pem", ""},
            {"node_key_pem", ""},
            {"not_after_unix", 0}};
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<std::string> JixCtlHandlers::clean_submitted_ips(const json& ips) {
    std::vector<std::string> out;
    if (!ips.is_array()) return out;
    for (const auto& element : ips) {
        if (!element.is_string()) continue;
        const auto trimmed = jix::utf8::trim_white_space(element.get_ref<const std::string&>());
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// Takes the vector by value and returns it sorted. Example: {2,"b"}, {1,"z"}, {1,"a"} becomes a,
// z, b. Entries equal in both priority and URL keep their input order, and duplicates are not
// removed.
std::vector<LmpEntry> JixCtlHandlers::order_lmp_urls(std::vector<LmpEntry> entries) {
    // std::string compares by unsigned byte values (char_traits<char>::compare is memcmp-like), a prefix first.
    std::stable_sort(entries.begin(), entries.end(), [](const LmpEntry& a, const LmpEntry& b) {
        if (a.lmp_priority != b.lmp_priority) return a.lmp_priority < b.lmp_priority;
        return a.lmp_url < b.lmp_url;
    });
    return entries;
}

json JixCtlHandlers::get_current_node_config_files(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    // Only a node caller gets past this. The node, cluster and project ids all come from its
    // authentication, never from the body.
    const auto caller = auth.node_or_err();
    const std::uint64_t node_id = caller.node_id;
    const std::uint64_t project_id = caller.project_id;

    jix::NodeClusterMeta meta;
    try {
        meta = jix::Node::get_cluster_meta_by_node_id(tx, node_id);
    } catch (const Error& e) {
        JIX_LOG("get_current_node_config_files: get_cluster_meta_by_node_id failed node_id={}: {}", node_id,
                e.message());
        throw Error("Failed to load cluster meta");
    }
    // Guards against a node that has been moved to another cluster since its credentials were
    // issued. Every later read uses the UUID of this checked cluster.
    if (meta.cluster_id != caller.cluster_id) {
        JIX_LOG("get_current_node_config_files: cluster_id mismatch auth={} db={} node_id={}", caller.cluster_id,
                meta.cluster_id, node_id);
        throw Error("Auth Error");
    }
    const std::string& cluster_uuid = meta.cluster_uuid;

    std::vector<jix::NodeInfo> nodes;
    try {
        nodes = jix::Node::get_nodes_by_cluster(tx, cluster_uuid);
    } catch (const Error& e) {
        JIX_LOG("get_current_node_config_files: get_nodes_by_cluster failed cluster_uuid={}: {}", cluster_uuid,
                e.message());
        throw Error("Failed to load cluster nodes");
    }
    std::optional<jix::ClusterNote> note;
    try {
        note = jix::ClusterNote::get_by_cluster_id(tx, caller.cluster_id);
    } catch (const Error& e) {
        JIX_LOG("get_current_node_config_files: failed to load cluster note cluster_id={}: {}", caller.cluster_id,
                e.message());
        throw Error("Failed to load cluster note");
    }
    std::vector<jix::PlacementTag> tags;
    try {
        tags = jix::PlacementTag::get_all(tx);
    } catch (const Error& e) {
        JIX_LOG("get_current_node_config_files: failed to load placement tags: {}", e.message());
        throw Error("Failed to load placement tags");
    }

    // A body that is not an object is treated like a missing `ips`. The body is checked only after
    // the cluster data has loaded, so a database failure is reported first.
    const auto ips_it = body.is_object() ? body.find("ips") : body.end();
    if (ips_it == body.end() || !ips_it->is_array()) {
        JIX_LOG("get_current_node_config_files: 'ips' missing or not an array");
        throw Error("Invalid ips format");
    }
    const std::vector<std::string> submitted = clean_submitted_ips(*ips_it);
    if (submitted.empty()) {
        JIX_LOG("get_current_node_config_files: 'ips' array empty or no valid strings");
        throw Error("Invalid ips format");
    }

    // The calling node has to appear in its own cluster's node list; its entry is the one used for
    // the address check and the local index.
    const auto local = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.node_id == node_id; });
    if (local == nodes.end()) {
        JIX_LOG("get_current_node_config_files: local node_id {} not found in cluster {}", node_id, cluster_uuid);
        throw Error("Failed to get node information");
    }
    // The node proves itself by an address it was given in the browser.
    const bool matched = std::any_of(submitted.begin(), submitted.end(), [&](const std::string& ip) {
        return contains(local->backend_ips, ip) || contains(local->frontend_ips, ip);
    });
    if (!matched) {
        JIX_LOG(
            "get_current_node_config_files: ip mismatch node_id={} cluster_uuid={} submitted_ips={} "
            "backend_ips={} frontend_ips={}",
            node_id, cluster_uuid, submitted, local->backend_ips, local->frontend_ips);
        throw Error("Node config mismatch");
    }

    // Errors from these two reads are not wrapped and reach the caller as they are thrown.
    const auto cluster_ip = jix::Cluster::get_cluster_ip(tx, cluster_uuid, project_id);
    const bool images_on_shared = jix::ClusterContainerConfig::get_images_on_shared_by_cluster_uuid(tx, cluster_uuid);
    json cluster = {{"uuid", cluster_uuid},
                    {"log_max_upload_size", LOG_MAX_UPLOAD_SIZE},
                    {"log_dir", LOG_DIR},
                    {"images_on_shared", images_on_shared}};
    // A missing or blank cluster IP leaves the key out entirely instead of sending an empty text.
    if (cluster_ip && !jix::utf8::is_blank(*cluster_ip)) cluster["cluster_ip"] = *cluster_ip;
    json cfg = {{"local_node", {{"index", local->node_index}}}};

    jix::ClusterSharedStorageConfig storage;
    try {
        storage = jix::Cluster::get_shared_storage_config_by_uuid(tx, cluster_uuid, project_id);
    } catch (const Error& e) {
        JIX_LOG(
            "get_current_node_config_files: failed to load shared storage config cluster_uuid={} project_id={}: "
            "{}",
            cluster_uuid, project_id, e.message());
        throw Error("Invalid request");
    }
    // Rejected before any storage block is written, so node_shared_storage_json never sees NFS
    // without a server.
    if (storage.shared_storage_type == jix::SharedStorageType::Nfs && !storage.nfs_server) {
        JIX_LOG("get_current_node_config_files: missing nfs_server for nfs cluster_uuid={} project_id={}", cluster_uuid,
                project_id);
        throw Error("Invalid request");
    }
    // With no shared storage the "shared_storage" key is absent.
    if (storage.shared_storage_type != jix::SharedStorageType::None)
        cluster["shared_storage"] = node_shared_storage_json(storage);
    if (note) cluster["cluster_notes"] = note->to_json();
    cfg["cluster"] = std::move(cluster);

    // Each node becomes a key named after its index, for example index 0 gives "node0". The sort
    // by index fixes the order of the loop below.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const auto& a, const auto& b) { return a.node_index < b.node_index; });
    std::optional<json> blockserver;
    for (const auto& n : nodes) {
        json entry = n.to_config_json();
        if (n.node_id == node_id) {
            // Only the calling node's block store is kept. The key is then erased from every node
            // entry, so it appears at most once, at the top level.
            if (const auto it = entry.find("blockserver"); it != entry.end()) blockserver = *it;
        }
        entry.erase("blockserver");
        entry["placement_tag_names"] = jix::PlacementTag::decode_placement_tag_mask(n.placement_tag_mask, tags);
        entry["placement_tag_mask"] = n.placement_tag_mask;
        cfg["node" + std::to_string(n.node_index)] = std::move(entry);
    }
    // Sent only when the local node had a block store and the cluster uses VelmorFS.
    if (blockserver && storage.shared_storage_type == jix::SharedStorageType::VelmorFs)
        cfg["blockserver"] = std::move(*blockserver);

    // A failure here reports the same message as the cluster-meta read at the start; only the log
    // line tells them apart.
    jix::ClusterLmpOverrideView lmp;
    try {
        lmp = jix::Cluster::get_lmp_override_view_by_uuid(tx, cluster_uuid, project_id);
    } catch (const Error& e) {
        JIX_LOG("get_current_node_config_files: failed to load LMP override view cluster_uuid={} project_id={}: {}",
                cluster_uuid, project_id, e.message());
        throw Error("Failed to load cluster meta");
    }
    // When this is disabled the "localmanagementpages" key is absent. When it is enabled but no
    // page qualifies, "urls" is an empty array.
    if (lmp.effective_lmp_enabled) {
        std::vector<jix::Workload> workloads;
        try {
            // Reads the workloads of the whole project, not only those of this cluster.
            workloads = jix::Workload::get_by_project_id(tx, project_id);
        } catch (const Error& e) {
            JIX_LOG("get_current_node_config_files: failed to load workloads for LMP emission project_id={}: {}",
                    project_id, e.message());
            throw Error("Failed to load cluster meta");
        }
        std::vector<LmpEntry> entries;
        for (const auto& w : workloads) {
            // A workload needs both a priority and a URL to be listed.
            if (w.lmp_priority && w.lmp_url) entries.push_back({*w.lmp_priority, *w.lmp_url});
        }
        json urls = json::array();
        for (auto& entry : order_lmp_urls(std::move(entries))) urls.push_back(std::move(entry.lmp_url));
        cfg["localmanagementpages"] = {{"urls", std::move(urls)}};
    }

    cfg["node_tls"] = node_tls_json();
    return {{"cfg", std::move(cfg)}};
}

}  // namespace corvane
