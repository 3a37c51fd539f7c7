// The versions of a unit and their tag masks.
#include <fmt/format.h>

#include <string>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_env_variables.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::Unit;
using jix::UnitEnvVariables;
using jix::UnitVersion;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// A tag mask may use only its low 16 bits. Any higher bit, as in 0x10001, fails with "Invalid
// request".
constexpr std::uint64_t MAX_VERSION_TAGS = 0xFFFF;
// Bit 0 of a mask also drives the frozen flag passed with the tags: a mask of 0x5 freezes the
// version and 0x4 unfreezes it.
constexpr std::uint64_t FREEZE_BIT = 0x1;

// Loads the unit within the caller's project. On failure it logs with the caller's context and
// rethrows the same error unchanged.
Unit load_unit(jix::db::Tx& tx, const std::string& unit_uuid, std::uint64_t project_id, std::string_view context) {
    try {
        return Unit::get_by_unit_uuid(tx, unit_uuid, project_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to load unit {}: {}", context, unit_uuid, e.what());
        throw;
    }
}

}  // namespace

json UnitHandlers::list_unit_versions(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::list_unit_versions";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto unit = load_unit(tx, unit_uuid, user.project_id, CONTEXT);
    std::vector<jix::UnitVersionRaw> versions;
    try {
        versions = UnitVersion::get_all_versions_raw(tx, unit.unit_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to load versions for unit_id {}: {}", CONTEXT, unit.unit_id, e.what());
        throw;
    }
    json list = json::array();
    // Each version is reported with its number, tag mask and frozen flag; a unit without versions
    // yields an empty array.
    for (const auto& v : versions) {
        list.push_back({{"version", v.version}, {"version_tags", v.version_tags}, {"frozen", v.frozen}});
    }
    return {{"versions", std::move(list)}};
}

json UnitHandlers::create_unit_new_version(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::create_unit_new_version";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto unit = load_unit(tx, unit_uuid, user.project_id, CONTEXT);
    UnitVersion copy;
    try {
        // The newest version as committed now, under the unit's lock: concurrent requests number their versions one
        // after the other instead of colliding on the same number.
        UnitVersion::lock_versions_of_unit(tx, unit.unit_id);
        copy = UnitVersion::get_newest_by_unit_id(tx, unit.unit_id, unit.unit_type, jix::db::Read::for_update);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to get newest version for unit_id {}: {}", CONTEXT, unit.unit_id, e.what());
        throw;
    }
    // Saved before store_as_new, because afterwards copy.unit_version_id names the new row, which
    // is the target of the environment copy.
    const auto source_id = copy.unit_version_id;
    // The new version starts with no tags and unfrozen, even when its source was frozen, so its
    // port rules can be edited.
    copy.version_tags = 0;
    copy.frozen = false;
    try {
        copy.store_as_new(tx);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to store new unit version for unit_id {}: {}", CONTEXT, unit.unit_id, e.what());
        // The store error is replaced by a generic message; its detail appears only in the log.
        throw Error("Failed to create new unit version");
    }
    try {
        // Environment variables are copied only after the new row exists, because its id is the
        // destination.
        UnitEnvVariables::copy_env_variables(tx, copy.unit_version_id, source_id);
    } catch (const Error& e) {
        JIX_LOG("{}: failed to copy env vars from version {} to {}: {}", CONTEXT, source_id, copy.unit_version_id,
                e.what());
        throw Error("Failed to copy environment variables to new version");
    }
    return {{"ok", true}, {"version", copy.version}};
}

json UnitHandlers::update_unit_version_tags(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::update_unit_version_tags";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto tags = json_util::get_u64(body, "/version_tags", CONTEXT);
    // The mask is checked before the unit is loaded, so an unsupported mask fails without a
    // database read.
    if (tags > MAX_VERSION_TAGS) {
        // Only the offending bits are logged, in binary: 0x30000 logs as 110000000000000000.
        JIX_LOG("{}: Unsupported version_tag bit(s): {:b}", CONTEXT, tags & ~MAX_VERSION_TAGS);
        throw Error("Invalid request");
    }
    const auto unit = load_unit(tx, unit_uuid, user.project_id, CONTEXT);
    // Applies to the unit's latest version, with the frozen flag taken from bit 0 of the mask.
    UnitVersion::update_latest_version_tags(tx, unit.unit_id, tags, (tags & FREEZE_BIT) != 0);
    return {{"ok", true}};
}

json UnitHandlers::update_unit_version_tags_for_version(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "UnitHandlers::update_unit_version_tags_for_version";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto version = json_util::get_u64(body, "/version", CONTEXT);
    const auto tags = json_util::get_u64(body, "/version_tags", CONTEXT);
    if (tags > MAX_VERSION_TAGS) {
        JIX_LOG("{}: unsupported bit(s): {:b}", CONTEXT, tags & ~MAX_VERSION_TAGS);
        throw Error("Invalid request");
    }
    const auto unit = load_unit(tx, unit_uuid, user.project_id, CONTEXT);
    try {
        // Unlike the latest-version variant, this one addresses a version by number; errors are
        // logged with the unit and version, then rethrown.
        UnitVersion::update_version_tags_by_version(tx, unit.unit_id, version, tags, (tags & FREEZE_BIT) != 0);
    } catch (const Error& e) {
        JIX_LOG("{}: failed for unit_id={} version={}: {}", CONTEXT, unit.unit_id, version, e.what());
        throw;
    }
    return {{"ok", true}};
}

}  // namespace corvane
