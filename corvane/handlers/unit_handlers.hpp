// The browser methods on units: creation, reads, update and counts, the environment variables of a version, the
// in-place edits of a version's command, container or VM details, the type details getter, versions and their
// tags, port rules, web access, the links to workloads and the placement masks.
//
// Each handler runs on the request's transaction, which the pipeline commits when the handler returns and rolls
// back when it throws, so a refused request leaves nothing half written (a unit and its version 1 are written
// together or not at all). Every jix::Error thrown carries the short text the client is shown. The handlers take a
// user caller (any other throws "Auth Error") and address units by UUID within the caller's current project: a unit
// of another project answers exactly like an unknown one ("No Such Unit"). A required argument that is missing or of
// the wrong kind throws "Invalid Input". A version is named by the optional `/unit_version`; without it the unit's
// newest version is meant.
//
// The private key of a unit's web access never reaches the browser or a log line: unit objects carry "has_ssl_key"
// in its place.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct UnitHandlers {
    // ---- creation ----

    // w_create_unit: reads `/unit_name`, `/unit_descr`, `/unit_type`, `/run_as` (optional), `/node_cnt`, `/scale`,
    // `/cluster_cnt`, then refuses a type other than 1 to 4 ("Invalid unit type"), then the type's inputs: 1
    // `/cmd`; 2 `/container_registry_uuid` (an active registry of the project, else "Failed to get container
    // registry"), `/container_image`, `/provision_mode` (0..255); 3 `/vm_image` (an absolute URL whose path ends in
    // ".qcow2" or ".qcow2.zst"), `/vm_memory_gb` and `/vm_vcpus` (1..64 each), `/sha256sum` (64 hexadecimal
    // digits), checked in that order; 4 none. Stores the unit and its version 1 with the type's details. Texts are
    // stored as sent; one longer than its column fails with "Failed to create unit" or "Failed to create unit
    // version". Returns {"unit_uuid"}.
    static nlohmann::json create_unit(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // True when `path` ends with ".qcow2" or ".qcow2.zst", compared byte for byte.
    static bool is_supported_vm_image_path(std::string_view path);

    // ---- environment variables of a version ----

    // w_list_env_variables: `/unit_uuid`, `/unit_version`. {"unit_env_variables": [{"variable_name",
    // "variable_value"}, ...]}, protected names included.
    static nlohmann::json list_env_variables(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_env_variables: `/unit_uuid`, `/unit_version`, `/variables` [{"name", "value"}, ...]: replaces the
    // version's variables except the protected ones, which cannot be sent ("Cannot set protected environment
    // variables: " and their names). An empty list changes nothing. Refused on a frozen newest version. Returns
    // {"ok": true}.
    static nlohmann::json set_env_variables(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_unset_env_variables: `/unit_uuid`, `/unit_version`, `/variables` [{"name"}, ...]: deletes those names
    // (unknown ones are no error); a protected name refuses the whole request. Refused on a frozen newest version.
    // Returns {"ok": true}.
    static nlohmann::json unset_env_variables(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- reads, update and counts ----

    // w_list_units: {"units": [...]}, one full unit object per unit of the caller's project.
    static nlohmann::json list(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_unit: `/unit_uuid`. {"unit": the full unit object}.
    static nlohmann::json get_unit(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_unit: `/unit_uuid` (the unit is loaded before anything else is read), `/unit_name`, `/unit_descr`,
    // `/run_as` (absent clears it), `/node_cnt`, `/scale`, `/cluster_cnt`. The web access is rewritten unchanged.
    // Throws "Failed to update unit" when the store fails. Returns {"ok": true}.
    static nlohmann::json update_unit(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_units_count: `/scope` is "all" (byte for byte) for the caller's entity, or a project UUID of the
    // caller's entity ("No project" for any other, the projects of other entities included). {"units_count"}.
    static nlohmann::json get_units_count(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- in-place edits of a version ----
    //
    // Each takes `/unit_uuid`, `/unit_version`, its own keys, `/set_env` (texts "name=value"; an entry without "="
    // is dropped; a protected name refuses the request with "Cannot set protected environment variable") and
    // `/unset_env` (names); both lists are optional. Refuses a frozen addressed version. Returns {"new_version": the
    // edited version's number}.

    // w_update_container: `/version_tag` or `/full_image` (one of them, else "Missing container image update
    // input"), `/provision_mode` (1 or 2, else "Invalid provision mode"), `/mount_persistent`, `/mount_shared`
    // (absent clears), `/container_registry_uuid` (optional). These are checked before the unit is loaded. Fails
    // with "No container fields were updated" when the details stay as they are.
    static nlohmann::json update_container(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_cmd: `/cmd`.
    static nlohmann::json update_cmd(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_vm: `/image`, `/memory_gb`, `/vcpus`, `/sha` (stored as sent, unchecked).
    static nlohmann::json update_vm(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- type details ----

    // w_get_unit_type_details: `/unit_uuid`, `/unit_version`. {"cmd"} for a command unit; {"container_registry_uuid",
    // "image", "mount_persistent", "mount_shared", "provision_mode"} for a container (the registry's UUID whatever
    // its state now; "No such container registry" when it has no row); {"image", "memory_gb", "sha256sum", "vcpus"}
    // for a VM. A missing detail row gives empty texts (and 1 for the VM's sizes, null for the container's others).
    // "Unsupported unit type" for any other type.
    static nlohmann::json get_unit_type_details(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- versions and their tags (unit_version_handlers.cpp) ----
    //
    // A tag mask is at most 0xFFFF; a larger one is refused with "Invalid request" before the unit is read. A tag
    // bit lives on at most one version of a unit: giving it to one version takes it from the others. Bit 0x1
    // freezes the version that receives it, for good.

    // w_list_unit_versions: `/unit_uuid`. {"versions": [{"frozen", "version", "version_tags"}, ...]}, highest
    // version first, the stored mask in full.
    static nlohmann::json list_unit_versions(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_create_unit_new_version: `/unit_uuid`. Copies the newest version (type details and every environment
    // variable) into a new one numbered one higher, untagged, unfrozen, without port rules. {"ok": true,
    // "version"}.
    static nlohmann::json create_unit_new_version(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_unit_version_tags: `/unit_uuid`, `/version_tags`: the newest version's whole mask. {"ok": true}.
    static nlohmann::json update_unit_version_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_unit_version_tags_for_version: `/unit_uuid`, `/version`, `/version_tags`. A number the unit does not
    // have fails with "No Such UnitVersion" and writes nothing. {"ok": true}.
    static nlohmann::json update_unit_version_tags_for_version(jix::db::Tx& tx, const jix::Auth& auth,
                                                               const nlohmann::json& body);

    // ---- port rules of a container unit's version (unit_port_handlers.cpp) ----
    //
    // Each takes `/unit_uuid` and the optional `/unit_version`; a unit of another type fails with "Only container
    // units support port forwarding". The replica count is `/replicas` when it is a non-negative integer, else the
    // unit's node_cnt raised to at least 1; a rule change takes its low 32 bits, a listing refuses it above 65535.

    // w_add_unit_port: `/id` (optional; absent or 0 adds a rule, else it names a rule of the addressed version, or
    // "Not Found"), `/internal_port`, `/protocol` ("UDP" or "udp" is UDP, anything else TCP),
    // `/external_base_port`, `/stride`, `/replicas`. Refused on a frozen newest version. Range failures are plain
    // texts; conflicts and storage failures are compact JSON texts {"code", "details", "message"}. {"ok": true,
    // "id"}.
    static nlohmann::json add_unit_port(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_delete_unit_port: `/unit_uuid`, `/id`: a rule of one of the unit's versions, else "Not Found". Refused on a
    // frozen newest version. {"ok": true}.
    static nlohmann::json delete_unit_port(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_list_unit_ports and w_preview_unit_ports: {"ports" (or "preview"): [{"assignments": [{"external_port",
    // "replica"}], "external_base_port", "id", "internal_port", "invalid_replicas", "protocol", "stride",
    // "unit_version_id"}], "replicas", "unit_version_id"}. A `/replicas` above 65535 is refused with "Replicas must
    // be 0..=65535" (no rule gives a port to a higher replica); a count taken from the unit above 65535, or more
    // than 65536 entries in all (rules x replicas), with "Too many replicas to list", before anything is built.
    static nlohmann::json list_unit_ports(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    static nlohmann::json preview_unit_ports(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // The replica count of a port request (see above), whole: each caller bounds or narrows it before use, so a
    // count of 2^32 is never taken for 0. An absent `/replicas` leaves the getter's log line.
    static std::uint64_t effective_replicas(const nlohmann::json& body, std::uint64_t node_cnt);

    // ---- web access (unit_web_access_handlers.cpp) ----

    // w_set_web_access: `/unit_uuid`, `/hostname`, `/hostname_exclude`, `/ssl_cert`, `/ssl_key` (optional texts;
    // absent clears), `/node_balancing`, `/allow_http`, `/internal_port` (0..65535). Verified (host patterns compile
    // with RE2; certificate and key both or neither, and sound), then the unit's row is replaced. {"ok": true}.
    static nlohmann::json set_web_access(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_web_access: `/unit_uuid`. {"allow_http", "has_ssl_key", "hostname", "hostname_exclude",
    // "internal_port", "node_balancing", "ssl_cert", "unit_uuid" (as sent)}; never the private key. "Web access
    // configuration not found for unit" when the unit has none.
    static nlohmann::json get_web_access(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- links between units and a workload (unit_workload_handlers.cpp) ----
    //
    // The workload and every unit resolve within the caller's current project: another project's workload (one of
    // the caller's own entity included) answers "Workload with UUID <uuid> not found", another project's unit "No
    // Such Unit", and nothing is written.

    // w_get_assigned_units_2_workload: `/workload_uuid`. {"units": [{"unit_name", "unit_uuid"}, ...]} in database
    // order, [] for a workload without units.
    static nlohmann::json get_assigned_units_2_workload(jix::db::Tx& tx, const jix::Auth& auth,
                                                        const nlohmann::json& body);
    // w_assign_unit: `/unit_uuids`, `/workload_uuid`. Links the units; one already linked stays linked once. Every
    // UUID is resolved before anything is written; a UUID given twice fails with "Failed to assign unit to
    // workload". Returns {}.
    static nlohmann::json assign_units(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_unassign_unit: `/unit_uuids`, `/workload_uuid`. Removes the links; a unit not linked is no error. Returns
    // {}.
    static nlohmann::json unassign_units(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // ---- placement masks (unit_placement_tag_handlers.cpp) ----

    // w_set_unit_placement_tags: `/unit_uuid`, `/required_placement_tags`, `/desired_placement_tags`. Each mask is
    // below 0x10000 and the two share no bit; every bit above 0xFF that the unit does not hold yet (in either
    // mask) must be named in the placement tag catalogue. Any of these input faults answers "Invalid request" (the
    // two masks are checked before the unit is read); an unknown unit or a failed store "Failed to set unit
    // placement tags". The masks belong to the unit, so frozen versions do not matter. Returns {"ok": true}.
    static nlohmann::json set_unit_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
