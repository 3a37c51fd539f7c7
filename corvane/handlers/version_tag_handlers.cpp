/*
 * Keeps a catalogue of named version tags, each a single bit below 0x10000, and planned changes
 * that set a tag on one unit version at a given time. Every method first requires an authenticated
 * user. save_tags and delete_tag check each bit before any write: exactly one bit set, under the
 * limit, and not reserved. save_tags also cleans each name with clean_version_tag_name. The
 * planned-change methods turn a unit uuid and version number into a unit_version_id, within the
 * caller's project, through get_unit_version_id_from_uuid_and_version before they create, list or
 * delete anything.
 */
#include "corvane/handlers/version_tag_handlers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/records/unit_version.hpp"
#include "jixshared/records/version_tag.hpp"
#include "jixshared/records/version_tag_change_schedule.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/utf8.hpp"

namespace corvane {

using jix::Error;
using jix::ScheduledVersionTagChange;
using jix::Tag;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// The name limit counts decoded UTF-8 characters, not bytes.
constexpr std::size_t MAX_VERSION_TAG_NAME_CHARS = 128;
// Only bits 0x1 through 0x8000 are tag bits, the same 16 bits a version's tag mask may carry.
constexpr std::uint64_t BIT_LIMIT = 0x10000;

// has_single_bit rejects 0 and any value with two bits set, so 0x8000 passes while 0, 3 and
// 0x10000 fail.
bool is_version_tag_bit(std::uint64_t b) {
    return b < BIT_LIMIT && std::has_single_bit(b);
}

// Builds a throwaway Tag that carries only the bit, so the reservation rule comes from Tag itself.
bool is_reserved_bit(std::uint64_t b) {
    return Tag{.bit_value = b, .version_tag_name = {}}.is_reserved();
}

}  // namespace

// Drops control bytes below 0x20 and the 0x7F byte one byte at a time. Bytes of 0x80 and above are
// kept, so multi-byte UTF-8 survives. The text is then trimmed and cut to 128 characters.
std::string clean_version_tag_name(std::string_view name) {
    std::string printable;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) printable += c;
    }
    const auto trimmed = jix::utf8::trim_white_space(printable);
    std::size_t pos = 0;
    // pos is a byte offset that moves on by each decoded character. For example, 130 two-byte
    // characters stop after 128 decodes with pos at 256, and the cut keeps those 256 bytes.
    for (std::size_t chars = 0; pos < trimmed.size() && chars < MAX_VERSION_TAG_NAME_CHARS; ++chars) {
        (void)jix::utf8::decode_next(trimmed, pos);
    }
    return std::string(trimmed.substr(0, pos));
}

// ---- the catalogue ----

json VersionTagHandlers::get_tags(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    (void)auth.user_or_err();
    std::vector<Tag> tags;
    try {
        tags = Tag::get_all(tx);
    } catch (const Error& e) {
        JIX_LOG("get_tags: failed to load tags: {}", e.what());
        throw Error("Failed to load tags");
    }
    json list = json::array();
    for (const auto& tag : tags) {
        // bit_position counts from one: 0x1 reports 1 and 0x8000 reports 16.
        list.push_back({{"bit_value", tag.bit_value},
                        {"bit_position", std::countr_zero(tag.bit_value) + 1},
                        {"version_tag_name", tag.version_tag_name},
                        {"is_reserved", tag.is_reserved()}});
    }
    return {{"version_tags", std::move(list)}};
}

json VersionTagHandlers::save_tags(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "version_tagHandler::save_tags";
    (void)auth.user_or_err();
    try {
        (void)Tag::get_all(tx);
    } catch (const Error& e) {
        JIX_LOG("save_tags: failed to load existing tags: {}", e.what());
        throw Error("Failed to load existing tags");
    }
    // Read whole: one element of the wrong kind (a name that is not a text, a bit value that is negative or
    // fractional) fails the request with "Invalid Input" rather than being skipped.
    const auto names = json_util::get_strict_string_array(body, "/version_tag_names", CONTEXT);
    const auto bits = json_util::get_strict_u64_array(body, "/bit_values", CONTEXT);
    // Names and bits are paired by index, so the two arrays must have the same length.
    if (names.size() != bits.size()) {
        JIX_LOG("save_tags: mismatched array lengths version_tag_names={} bit_values={}", names.size(), bits.size());
        throw Error("Invalid tag payload");
    }
    std::vector<Tag> tags;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const auto b = bits[i];
        if (!is_version_tag_bit(b)) {
            JIX_LOG("save_tags: invalid bit value at index {}: {}", i, b);
            throw Error("Invalid bit value");
        }
        if (is_reserved_bit(b)) {
            JIX_LOG("save_tags: attempted write to reserved bit {} at index {}", b, i);
            throw Error("Cannot modify reserved tag");
        }
        // Only earlier elements are searched, so the second occurrence is the one reported with
        // its index. There are only 16 valid distinct bits, so by the 17th element a duplicate or
        // an invalid value always ends the loop.
        if (std::find(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(i), b) !=
            bits.begin() + static_cast<std::ptrdiff_t>(i)) {
            JIX_LOG("save_tags: duplicate bit value at index {}: {}", i, b);
            throw Error("Duplicate bit value");
        }
        // A name made only of control bytes or white space is stored as empty.
        tags.push_back({.bit_value = b, .version_tag_name = clean_version_tag_name(names[i])});
    }
    try {
        // Every element is checked before this single write, so one bad element leaves the
        // catalogue untouched.
        Tag::upsert_all(tx, tags);
    } catch (const Error& e) {
        JIX_LOG("save_tags: Tag::upsert_all failed for {} tags: {}", tags.size(), e.what());
        throw Error("Failed to save version tags");
    }
    return {{"success", true}};
}

json VersionTagHandlers::delete_tag(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    (void)auth.user_or_err();
    // The bit is checked before the catalogue is read, so an invalid or reserved bit fails without
    // a database query.
    const auto b = json_util::get_u64(body, "/bit_value", "version_VersionTagHandlers::delete_tag");
    if (!is_version_tag_bit(b)) {
        JIX_LOG("delete_tag: invalid bit value requested: {}", b);
        throw Error("Invalid bit value");
    }
    if (is_reserved_bit(b)) {
        JIX_LOG("delete_tag: attempted delete of reserved bit {}", b);
        throw Error("Cannot delete reserved tag");
    }
    std::vector<Tag> tags;
    try {
        tags = Tag::get_all(tx);
    } catch (const Error& e) {
        JIX_LOG("delete_tag: failed to load existing tags when deleting bit {}: {}", b, e.what());
        throw Error("Failed to load tags");
    }
    // A valid, unreserved bit that has no tag fails here instead of issuing a delete that would
    // remove nothing.
    if (std::ranges::none_of(tags, [&](const Tag& tag) { return tag.bit_value == b; })) {
        JIX_LOG("delete_tag: tag not found for bit_value {}", b);
        throw Error("version tag not found");
    }
    try {
        Tag::delete_by_bit_value(tx, b);
    } catch (const Error& e) {
        JIX_LOG("delete_tag: Tag::delete failed for bit_value {}: {}", b, e.what());
        throw Error("Failed to delete version tag");
    }
    return {{"success", true}};
}

// ---- planned tag changes ----

std::uint64_t VersionTagHandlers::get_unit_version_id_from_uuid_and_version(jix::db::Tx& tx, std::string_view unit_uuid,
                                                                            std::uint64_t version,
                                                                            std::uint64_t project_id) {
    // Any failure to load the unit becomes "Unit not found", and the underlying error is not
    // logged.
    jix::Unit unit;
    try {
        unit = jix::Unit::get_by_unit_uuid(tx, unit_uuid, project_id);
    } catch (const Error&) {
        throw Error("Unit not found");
    }
    std::vector<jix::UnitVersion> versions;
    try {
        versions = jix::UnitVersion::get_by_unit_id(tx, unit.unit_id);
    } catch (const Error&) {
        throw Error("Failed to get unit versions");
    }
    // A linear search over all of the unit's versions for the matching version number.
    const auto found = std::ranges::find_if(versions, [&](const jix::UnitVersion& v) { return v.version == version; });
    if (found == versions.end()) throw Error("Unit version not found");
    return found->unit_version_id;
}

json VersionTagHandlers::create_tag_change_schedule(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "create_tag_change_schedule";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto version = json_util::get_u64(body, "/version", CONTEXT);
    const auto bit_value = json_util::get_u64(body, "/bit_value", CONTEXT);
    const auto schedule_tstamp = json_util::get_u64(body, "/schedule_tstamp", CONTEXT);
    const auto unit_version_id = get_unit_version_id_from_uuid_and_version(tx, unit_uuid, version, user.project_id);
    // The time is kept in a signed 64-bit column: a larger one would be stored negative and list first.
    if (schedule_tstamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        JIX_LOG("create_tag_change_schedule: schedule_tstamp {} is beyond the largest time that can be stored",
                schedule_tstamp);
        throw Error("Failed to create version tag change schedule");
    }
    try {
        (void)ScheduledVersionTagChange::create(tx, unit_version_id, bit_value,
                                                static_cast<std::int64_t>(schedule_tstamp));
    } catch (const Error& e) {
        JIX_LOG("create_tag_change_schedule: failed to create scheduled change: {}", e.what());
        throw Error("Failed to create version tag change schedule");
    }
    return {{"success", true}};
}

json VersionTagHandlers::get_tag_change_schedules(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "get_tag_change_schedules";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto version = json_util::get_u64(body, "/version", CONTEXT);
    const auto unit_version_id = get_unit_version_id_from_uuid_and_version(tx, unit_uuid, version, user.project_id);
    std::vector<ScheduledVersionTagChange> changes;
    try {
        changes = ScheduledVersionTagChange::get_by_unit_version(tx, unit_version_id);
    } catch (const Error& e) {
        JIX_LOG("get_tag_change_schedules: failed to get scheduled changes: {}", e.what());
        throw Error("Failed to get version tag change schedules");
    }
    json list = json::array();
    for (const auto& change : changes) {
        // Each entry echoes the requested unit_uuid and version. The stored values are cast back
        // to unsigned, and rows created here are never negative.
        list.push_back({{"unit_uuid", unit_uuid},
                        {"version", version},
                        {"bit_value", static_cast<std::uint64_t>(change.bit_value)},
                        {"schedule_tstamp", static_cast<std::uint64_t>(change.schedule_tstamp)}});
    }
    return {{"scheduled_changes", std::move(list)}};
}

json VersionTagHandlers::delete_tag_change_schedule(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "delete_tag_change_schedule";
    const auto user = auth.user_or_err();
    const auto unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    const auto version = json_util::get_u64(body, "/version", CONTEXT);
    const auto bit_value = json_util::get_u64(body, "/bit_value", CONTEXT);
    const auto unit_version_id = get_unit_version_id_from_uuid_and_version(tx, unit_uuid, version, user.project_id);
    try {
        // The planned change is named by its version and bit value together; no id is needed.
        ScheduledVersionTagChange::delete_by_unit_version_and_bit_value(tx, unit_version_id, bit_value);
    } catch (const Error& e) {
        JIX_LOG(
            "delete_tag_change_schedule: failed to delete scheduled change for unit_version_id {} bit_value {}: "
            "{}",
            unit_version_id, bit_value, e.what());
        throw Error("Failed to delete version tag change schedule");
    }
    return {{"success", true}};
}

}  // namespace corvane
