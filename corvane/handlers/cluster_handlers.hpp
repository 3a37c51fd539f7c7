// The browser methods on clusters (creation, listings, settings, notes, shared storage, reboot schedule, counts)
// and the cluster method that hands a node its cluster's configuration.
//
// Each handler runs on the request's transaction, which the pipeline commits when the handler returns and rolls
// back when it throws, so a refused request leaves nothing half written; every jix::Error thrown carries the short
// text the client is shown. The browser handlers take a user caller (any other throws "Auth Error") and address
// clusters by UUID within the caller's current project: a cluster of another project answers exactly like an
// unknown UUID. A required argument that is missing or of the wrong kind throws "Invalid Input".
//
// The handlers are split over cluster_handlers.cpp (creation, listings, counts) and cluster_settings_handlers.cpp
// (configuration, reboot schedule, cluster IP, storage, note, local management pages).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/records/cluster_scope.hpp"

namespace corvane {

// One text field of the licence-usage CSV. A text that begins with "=", "+", "-", "@", a tab or a carriage return
// first gets a leading "'", so that no spreadsheet takes it for a formula. The field is then returned as it is
// unless it holds a comma, a double quote, a line feed or a carriage return; then enclosed in double quotes with
// every double quote written twice (RFC 4180). Other bytes, non-ASCII text included, pass through as they are.
std::string csv_escape(std::string_view text);

struct ClusterHandlers {
    // ---- creation and update ----

    // w_create_cluster: `/cluster_name`, `/cluster_descr` (texts, stored as sent, no length or uniqueness check),
    // `/node_cnt` (0..255), `/cluster_tz` (an exact IANA zone name, else "Invalid timezone (use IANA format, e.g.
    // UTC, America/New_York)"). Creates the cluster with its default reboot schedule, node_cnt empty nodes indexed
    // from 0, an empty note, images on shared storage and the default web access. Returns {"cluster_uuid"}.
    static nlohmann::json create_cluster(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_cluster: `/cluster_uuid`, `/cluster_name`, `/cluster_descr`, `/cluster_tz`. Checks the time zone
    // ("Invalid timezone"), then the name's length ("Cluster name too short" under 3 bytes), then that no other
    // cluster of the project has the name ("Cluster name already exists"). Returns {"cluster_uuid", "success"}.
    static nlohmann::json update_cluster(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_check_cluster_name_if_existing: `/cluster_name`, optional `/exclude_cluster_uuid` (a cluster of the
    // project, else "Failed to get cluster"). "Cluster name too short" under 3 bytes. Returns {"cluster_name",
    // "exists"}.
    static nlohmann::json check_cluster_name_if_existing(jix::db::Tx& tx, const jix::Auth& auth,
                                                         const nlohmann::json& body);

    // ---- queries and listings ----

    // w_get_cluster_by_uuid: `/cluster_uuid`, optional `/with_specs`. The cluster object with its nodes (each with
    // "specs" when asked) plus "images_on_shared" (false when it cannot be read). Throws "Cluster not found".
    static nlohmann::json get_cluster_by_uuid(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_cluster_by_name: `/cluster_name` ("Cluster name too short" under 3 bytes, before any lookup). The first
    // cluster of the project with that name, as get_cluster_by_uuid without specifications.
    static nlohmann::json get_cluster_by_name(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_project_clusters: {"clusters": [...]} for the caller's project. The body is not read.
    static nlohmann::json get_clusters_by_project(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_entity_clusters: {"clusters": [...]} for every project of the caller's entity. The body is not read.
    static nlohmann::json get_clusters_by_entity(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // {"clusters": one list object per row, in row order}, each with its nodes and their specifications. The rows
    // must be the clusters of `scope` as this transaction reads them: the nodes, their specifications and the
    // images-on-shared flags are read for the whole scope at once (three statements however long the list) and
    // joined to the rows by cluster_id. A failing node or specification read fails the whole list.
    static nlohmann::json build_clusters_json(jix::db::Tx& tx, jix::ClusterScope scope,
                                              const std::vector<jix::ClusterListRow>& rows);

    // ---- licence usage ----

    // w_export_license_usage_csv: {"csv": one line per cluster of the installation, every tenant included, ordered
    // by name}. An administrator only ("Permission denied"). Throws "Failed to check permissions", "Failed to load
    // clusters" and the failures of the node, profile and unit reads; writes nothing.
    static nlohmann::json export_license_usage_csv(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- counts ----

    // w_get_clusters_count: `/scope` is "all" (byte for byte) for the caller's entity, or a project UUID of the
    // caller's entity ("No project" for any other, the projects of other entities included). Returns
    // {"clusters_count", "clusters_online"}; online means seen within the last 120 seconds.
    static nlohmann::json get_clusters_count(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- configuration and default web access ----

    // w_get_cluster_cfg: `/cluster_uuid`. {"container_cfg", "default_web_access"} with the private key replaced by
    // "has_ssl_key". Throws "Failed to get cluster", "Unknown cluster (container config not found)", "Unknown
    // cluster (default web access not found)".
    static nlohmann::json get_jix_cluster_cfg(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // c_get_cluster_cfg: the same for the calling node's own cluster, the key included. Needs a node caller ("Auth
    // Error"). Does not mark the cluster as seen.
    static nlohmann::json get_node_cluster_cfg(jix::db::Tx& tx, const jix::Auth& auth);
    // w_set_cluster_default_web_access: replaces the cluster's default web access after
    // ClusterDefaultWebAccess::verify; a certificate and a key are given together or not at all ("SSL certificate
    // and key must be updated together", checked before the ports are read). Returns {}.
    static nlohmann::json set_cluster_default_web_access(jix::db::Tx& tx, const jix::Auth& auth,
                                                         const nlohmann::json& body);

    // ---- reboot schedule ----

    // w_set_cluster_reboot_schedule: the four settings, stored as sent; `/schedule_mode` 0, 1 or 2 ("Invalid
    // schedule mode", before any lookup). Cancels a pending reboot. Returns {}.
    static nlohmann::json set_cluster_reboot_schedule(jix::db::Tx& tx, const jix::Auth& auth,
                                                      const nlohmann::json& body);
    // w_get_cluster_reboot_schedule: the four settings of a cluster of the caller's project. Throws "Failed to
    // schedule next reboots" for any other UUID.
    static nlohmann::json get_cluster_reboot_schedule(jix::db::Tx& tx, const jix::Auth& auth,
                                                      const nlohmann::json& body);
    // w_reboot_cluster_now: makes a reboot of the cluster pending from now. Returns {"ok": true}.
    static nlohmann::json reboot_cluster_now(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- cluster IP, VelmorFS, images on shared storage ----

    // w_set_cluster_cluster_ip_cfg: sets `/cluster_ip` after checking it against the nodes' interfaces ("Invalid
    // cluster IP configuration"), or clears it when absent. Returns {"cluster_ip", "cluster_uuid", "ok"}.
    static nlohmann::json set_cluster_cluster_ip_cfg(jix::db::Tx& tx, const jix::Auth& auth,
                                                     const nlohmann::json& body);
    // w_set_velmorfs_config: `/enable`; switching on needs 4 storage-server nodes. Returns {"ok": true}.
    static nlohmann::json set_velmorfs_config(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_velmorfs_config: {"storage_enabled_count", "velmorfs_config"}; false and 0 for an unknown UUID.
    static nlohmann::json get_velmorfs_config(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_images_on_shared: `/images_on_shared` (a JSON boolean). Returns {"ok": true}.
    static nlohmann::json set_images_on_shared(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- note, local management pages, shared storage ----

    // w_get_cluster_note: {"cluster_uuid"} plus the six note texts (empty when the cluster has no note).
    static nlohmann::json get_cluster_note(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_cluster_note: replaces all six texts (a missing or non-text one is cleared) after the byte limits 255,
    // 1024, 50, 50, 50, 1024, checked in that order. Returns {"cluster_uuid", "ok"}.
    static nlohmann::json set_cluster_note(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_cluster_lmp_override: {"cluster_uuid", "effective_lmp_enabled", "lmp_enabled_override"}. Throws "Failed
    // to get cluster LMP override".
    static nlohmann::json get_cluster_lmp_override(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_cluster_lmp_override: a JSON boolean `/lmp_enabled_override` sets the override, anything else clears
    // it. Replies as the getter. Throws "Failed to set cluster LMP override".
    static nlohmann::json set_cluster_lmp_override(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_cluster_shared_storage_config: {"cluster_uuid", "nfs_options", "nfs_server", "shared_storage_type"}.
    // Throws "Invalid request".
    static nlohmann::json get_cluster_shared_storage_config(jix::db::Tx& tx, const jix::Auth& auth,
                                                            const nlohmann::json& body);
    // w_set_cluster_shared_storage_config: `/shared_storage_type` 0 none, 1 VelmorFS, 2 NFS (with `/nfs_server`,
    // trimmed, and `/nfs_options` bits 0..3). Switches VelmorFS to match first. Every refusal of its own is "Invalid
    // request"; the VelmorFS switch's errors pass on. Returns {"ok", "cluster_uuid"} plus the stored configuration.
    static nlohmann::json set_cluster_shared_storage_config(jix::db::Tx& tx, const jix::Auth& auth,
                                                            const nlohmann::json& body);
};

}  // namespace corvane
