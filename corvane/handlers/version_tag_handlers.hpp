// The browser methods of the version tag catalogue and of the planned tag changes of unit versions.
//
// The catalogue (names of the 16 bits of a version's tag mask) is one for the whole installation by design: any
// user of any tenant reads and edits it, and no method here looks at the caller's project. The reserved bits 0x1,
// 0x2, 0x4 and 0x8 are listed but never written. A save checks every pair before it writes any.
//
// Planned tag changes address a version by `/unit_uuid` (a unit of the caller's current project, else "Unit not
// found") and `/version` ("Unit version not found" when the unit lacks it). They are stored, listed and deleted;
// nothing applies them when their time comes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

// A tag name as stored: control characters (below 0x20, and 0x7F) removed wherever they stand, then Unicode white
// space removed at both ends, then cut to its first 128 characters (code points, not bytes). May be empty.
std::string clean_version_tag_name(std::string_view name);

struct VersionTagHandlers {
    // w_get_version_tags: {"version_tags": [{"bit_position", "bit_value", "is_reserved", "version_tag_name"}]},
    // lowest bit first, deleted (empty-named) tags included.
    static nlohmann::json get_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_save_version_tags: `/version_tag_names` and `/bit_values`, pairs by index. Refuses lists of different
    // length ("Invalid tag payload"), then per index a value that is not one bit below 0x10000 ("Invalid bit
    // value"), a reserved bit ("Cannot modify reserved tag"), a bit met before ("Duplicate bit value"). Names the
    // bits with the cleaned names. {"success": true}.
    static nlohmann::json save_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_delete_version_tag: `/bit_value`: empties the name of a catalogue entry ("Invalid bit value", "Cannot delete
    // reserved tag", "version tag not found"). {"success": true}.
    static nlohmann::json delete_tag(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // w_create_scheduled_version_tag_change: `/unit_uuid`, `/version`, `/bit_value`, `/schedule_tstamp`, stored as
    // sent, unchecked. {"success": true}.
    static nlohmann::json create_tag_change_schedule(jix::db::Tx& tx, const jix::Auth& auth,
                                                     const nlohmann::json& body);
    // w_get_scheduled_version_tag_changes: `/unit_uuid`, `/version`. {"scheduled_changes": [{"bit_value",
    // "schedule_tstamp", "unit_uuid" (as sent), "version"}]}, earliest first.
    static nlohmann::json get_tag_change_schedules(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_delete_scheduled_version_tag_change: `/unit_uuid`, `/version`, `/bit_value`: every plan of the version for
    // that bit; none matching is no error. {"success": true}.
    static nlohmann::json delete_tag_change_schedule(jix::db::Tx& tx, const jix::Auth& auth,
                                                     const nlohmann::json& body);

    // The unit_version_id of version `version` of the caller's unit `unit_uuid`. Throws "Unit not found", "Failed to
    // get unit versions" or "Unit version not found"; logs nothing itself.
    static std::uint64_t get_unit_version_id_from_uuid_and_version(jix::db::Tx& tx, std::string_view unit_uuid,
                                                                   std::uint64_t version, std::uint64_t project_id);
};

}  // namespace corvane
