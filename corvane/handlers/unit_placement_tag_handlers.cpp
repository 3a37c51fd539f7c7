// The placement masks of a unit: the tags a node must carry (required) and those it should carry (desired) to run
// it. The masks belong to the unit, not to a version, so frozen versions do not hold them back.
#include <cstdint>
#include <string>

#include "corvane/handlers/unit_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "jixshared/records/unit.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::PlacementTag;
using jix::Unit;
using nlohmann::json;
namespace json_util = jix::json_util;

json UnitHandlers::set_unit_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    constexpr std::string_view CONTEXT = "set_unit_placement_tags";
    const auto user = auth.user_or_err();
    // Every fault of the request itself answers the same short text; the detail goes to the task log.
    std::string unit_uuid;
    try {
        unit_uuid = json_util::get_string(body, "/unit_uuid", CONTEXT);
    } catch (const Error& e) {
        JIX_LOG("set_unit_placement_tags: missing/invalid unit_uuid: {}", e.what());
        throw Error("Invalid request");
    }
    std::uint64_t required = 0;
    try {
        required = json_util::get_u64(body, "/required_placement_tags", CONTEXT);
    } catch (const Error& e) {
        JIX_LOG("set_unit_placement_tags: missing/invalid required_placement_tags unit_uuid='{}': {}", unit_uuid,
                e.what());
        throw Error("Invalid request");
    }
    std::uint64_t desired = 0;
    try {
        desired = json_util::get_u64(body, "/desired_placement_tags", CONTEXT);
    } catch (const Error& e) {
        JIX_LOG("set_unit_placement_tags: missing/invalid desired_placement_tags unit_uuid='{}': {}", unit_uuid,
                e.what());
        throw Error("Invalid request");
    }
    try {
        PlacementTag::validate_placement_tag_mask(required);
    } catch (const Error& e) {
        JIX_LOG("set_unit_placement_tags: invalid required mask unit_uuid='{}' mask={}: {}", unit_uuid, required,
                e.what());
        throw Error("Invalid request");
    }
    try {
        PlacementTag::validate_placement_tag_mask(desired);
    } catch (const Error& e) {
        JIX_LOG("set_unit_placement_tags: invalid desired mask unit_uuid='{}' mask={}: {}", unit_uuid, desired,
                e.what());
        throw Error("Invalid request");
    }
    // A tag is either required or desired, never both.
    if ((required & desired) != 0) {
        JIX_LOG("set_unit_placement_tags: overlap unit_uuid='{}' req={} des={}", unit_uuid, required, desired);
        throw Error("Invalid request");
    }
    Unit unit;
    try {
        unit = Unit::get_by_unit_uuid(tx, unit_uuid, user.project_id);
    } catch (const Error& e) {
        JIX_LOG("set_unit_placement_tags: failed to load unit '{}' : {}", unit_uuid, e.what());
        throw Error("Failed to set unit placement tags");
    }
    // Only bits the unit does not hold in either mask need a name, so a tag whose name was cleared may still move
    // between the two masks.
    const std::uint64_t old_union = unit.required_placement_tags | unit.desired_placement_tags;
    const std::uint64_t new_union = required | desired;
    const std::uint64_t added = new_union & ~old_union;
    try {
        PlacementTag::validate_added_bits_named(tx, added);
    } catch (const Error& e) {
        JIX_LOG(
            "set_unit_placement_tags: attempt to add unnamed bits unit_uuid='{}' old_union={} new_union={} "
            "added_bits={}: {}",
            unit_uuid, old_union, new_union, added, e.what());
        throw Error("Invalid request");
    }
    try {
        Unit::set_placement_tags(tx, unit.unit_id, required, desired);
    } catch (const Error& e) {
        JIX_LOG("set_unit_placement_tags: failed unit_id={} unit_uuid='{}' req={} des={}: {}", unit.unit_id, unit_uuid,
                required, desired, e.what());
        throw Error("Failed to set unit placement tags");
    }
    return {{"ok", true}};
}

}  // namespace corvane
