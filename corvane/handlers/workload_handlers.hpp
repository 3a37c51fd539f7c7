// The browser methods on workloads: listing (with their profiles and units), creating one, linking workloads to a
// profile and unlinking them, the profiles of one workload, the count, and the two groups of settings a workload
// carries: its desktop and its local management page.
//
// Each handler takes a user caller and works in the caller's current project: a workload or profile of another
// project answers exactly like an unknown UUID. A required argument that is missing or of the wrong kind throws
// "Invalid Input". Unlike the profile methods, these pass the inner error's text on to the client ("Workload with
// UUID <uuid> not found", "Failed to get profiles").
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct WorkloadHandlers {
    // Limits of the settings.
    static constexpr unsigned DESKTOP_MIN_CPU = 1;
    static constexpr unsigned DESKTOP_MAX_CPU = 8;
    static constexpr unsigned DESKTOP_MIN_MEMORY_GB = 1;
    static constexpr unsigned DESKTOP_MAX_MEMORY_GB = 64;
    static constexpr std::size_t LMP_URL_MAX_BYTES = 512;
    static constexpr std::uint64_t LMP_MAX_PRIORITY = 9999;

    // w_get_workloads: {"workloads": [...]} of the current project, each the workload object with its "profiles"
    // and "units" ([[unit_uuid, unit_name], ...], units of the project only). Throws "Failed to get workloads",
    // "Failed to get assigned units", or the inner text when a workload cannot be rendered ("Invalid workload
    // state").
    static nlohmann::json get_workloads(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_create_workload: `/name`, `/descr`, `/workload_type` (stored as sent). Returns {"profiles": [],
    // "workload_uuid"}. Throws "Failed to create workload".
    static nlohmann::json create_workload(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_workloads_count: `/scope` is "all" (byte for byte) for the caller's entity, or a project UUID of the
    // caller's entity ("No project" for any other, the projects of other entities included). Returns
    // {"workloads_count"}.
    static nlohmann::json get_workloads_count(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_assign_workload_to_profile: `/workload_uuids`, `/profile_uuid`. Links each listed workload to the profile
    // once per listed occurrence (earlier links of the pairs are replaced). An empty list succeeds without any
    // lookup. Returns {}.
    static nlohmann::json assign_workload(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_unassign_workload_from_profile: `/workload_uuids`, `/profile_uuid`. Removes every link of the pairs. An
    // empty list succeeds without any lookup. Returns {}.
    static nlohmann::json unassign_workload(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_workload_2_profiles: `/workload_uuid`. {"profiles": [...]} as in the workload object.
    static nlohmann::json get_workload_profiles(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // w_get_desktop_config: `/workload_uuid`. {"config": the desktop object (with the numeric workload_id), or
    // null}. Throws "Failed to get desktop config".
    static nlohmann::json get_desktop_config(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_save_desktop_config: `/workload_uuid`, `/username` (not blank; stored untrimmed), `/vm_image`, `/cpu`
    // (DESKTOP_MIN_CPU..DESKTOP_MAX_CPU), `/memory_gb` (DESKTOP_MIN_MEMORY_GB..DESKTOP_MAX_MEMORY_GB). Throws
    // "Invalid payload" before any lookup for a value out of range, "Failed to save desktop configuration". Returns
    // {"ok": true}.
    static nlohmann::json save_desktop_config(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_workload_lmp_config: `/workload_uuid`. {"config": {"priority", "url"} or null, "workload_uuid"}. Throws
    // "Failed to load LMP" for a workload storing only one of the two.
    static nlohmann::json get_workload_lmp_config(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_workload_lmp_config: `/workload_uuid`, `/config` (null clears; else {"url", "priority"}). The URL must
    // equal its trimmed form, hold at most LMP_URL_MAX_BYTES bytes, parse as an absolute URL whose scheme is https
    // and which has a host; the priority is at most LMP_MAX_PRIORITY. The URL is stored as sent. Throws "Invalid
    // request" for anything else and when the update fails. Returns {"ok": true}.
    static nlohmann::json set_workload_lmp_config(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
