#include "corvane/handlers/placement_tag_handlers.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "jixshared/health/placement_tags_bitmask.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/placement_tag.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/utf8.hpp"

namespace corvane {

namespace {

// The width of placement_tags.placement_tag_name, in characters.
constexpr std::size_t MAX_PLACEMENT_TAG_NAME_CHARS = 50;

using jix::Error;
using jix::PlacementTag;
using nlohmann::json;
namespace json_util = jix::json_util;
namespace bitmask = jix::placement_tags_bitmask;

// A catalogue entry is exactly one of the sixteen mask bits.
bool is_placement_tag_bit(std::uint64_t value) {
    return std::has_single_bit(value) && value <= 0x8000;
}

// The name a reserved bit always has: "GPU", "WAN", "UPS", or empty for the other five.
std::string fixed_name_of(std::uint64_t bit) {
    for (const auto& [value, name] : bitmask::get_reserved_bits_with_names()) {
        if (value == bit) return name;
    }
    return "";
}

constexpr const char* BAD_PAYLOAD = "Invalid placement tag payload";

}  // namespace

std::string clean_placement_tag_name(std::string_view name) {
    std::string visible;
    visible.reserve(name.size());
    // Control bytes never occur inside a multi-byte UTF-8 sequence, so they can be dropped byte by byte.
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) visible += c;
    }
    const std::string_view trimmed = jix::utf8::trim_white_space(visible);
    std::size_t pos = 0;
    for (std::size_t chars = 0; chars < MAX_PLACEMENT_TAG_NAME_CHARS && pos < trimmed.size(); ++chars) {
        jix::utf8::decode_next(trimmed, pos);
    }
    return std::string(trimmed.substr(0, pos));
}

json PlacementTagHandlers::get_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const json& /*body*/) {
    auth.user_or_err();
    std::vector<PlacementTag> rows;
    try {
        rows = PlacementTag::get_all(tx);
    } catch (const Error& e) {
        JIX_LOG("get_placement_tags: PlacementTag::get_all failed: {}", e.what());
        throw Error("Failed to load placement tags");
    }
    json tags = json::array();
    for (const auto& row : rows) {
        if (!is_placement_tag_bit(row.bit_value)) {
            JIX_LOG("get_placement_tags: invalid bit_value in DB row: {}", row.bit_value);
            throw Error("Failed to load placement tags");
        }
        const bool reserved = bitmask::is_reserved_bit(row.bit_value);
        tags.push_back({
            {"bit_value", row.bit_value},
            {"bit_position", PlacementTag::bit_position(row.bit_value)},
            // Whatever a reserved bit's row holds, it lists with its fixed name; other names as stored.
            {"placement_tag_name", reserved ? fixed_name_of(row.bit_value) : row.placement_tag_name},
            {"is_reserved", reserved},
        });
    }
    return {{"placement_tags", std::move(tags)}};
}

json PlacementTagHandlers::set_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    auth.user_or_err();
    constexpr std::string_view CONTEXT = "PlacementTagHandlers::set_placement_tags";
    std::vector<std::string> names;
    try {
        names = json_util::get_strict_string_array(body, "/placement_tag_names", CONTEXT);
    } catch (const Error& e) {
        JIX_LOG("set_placement_tags: missing/invalid placement_tag_names: {}", e.what());
        throw Error(BAD_PAYLOAD);
    }
    std::vector<std::uint64_t> bits;
    try {
        bits = json_util::get_strict_u64_array(body, "/bit_values", CONTEXT);
    } catch (const Error& e) {
        JIX_LOG("set_placement_tags: missing/invalid bit_values: {}", e.what());
        throw Error(BAD_PAYLOAD);
    }
    if (names.size() != bits.size()) {
        JIX_LOG("set_placement_tags: mismatched array lengths placement_tag_names={} bit_values={}", names.size(),
                bits.size());
        throw Error(BAD_PAYLOAD);
    }

    // Every entry is checked (in list order, the first refusal answers) before any is written; the entries are then
    // written under the catalogue's lock, in the order of their bits.
    std::map<std::uint64_t, std::string> writes;
    std::set<std::uint64_t> seen;
    for (std::size_t index = 0; index < bits.size(); ++index) {
        const std::uint64_t bit = bits[index];
        if (!is_placement_tag_bit(bit)) {
            JIX_LOG("set_placement_tags: invalid bit value at index {}: {}", index, bit);
            throw Error(BAD_PAYLOAD);
        }
        if (!seen.insert(bit).second) {
            JIX_LOG("set_placement_tags: duplicate bit value at index {}: {}", index, bit);
            throw Error(BAD_PAYLOAD);
        }
        const std::string name = clean_placement_tag_name(names[index]);
        if (bitmask::is_reserved_bit(bit)) {
            // A reserved bit is never written: only its own fixed name passes, case and all.
            const std::string expected = clean_placement_tag_name(fixed_name_of(bit));
            if (name != expected) {
                JIX_LOG("set_placement_tags: attempt to modify reserved bit {} expected='{}' got='{}'", bit, expected,
                        name);
                throw Error(BAD_PAYLOAD);
            }
            continue;
        }
        writes.emplace(bit, name);
    }
    if (!writes.empty()) PlacementTag::lock_catalogue(tx);
    for (const auto& [bit, name] : writes) {
        try {
            // A blank name clears the tag and keeps its row.
            if (jix::utf8::is_blank(name)) {
                PlacementTag::delete_by_bit_value(tx, bit);
            } else {
                PlacementTag::update_placement_tag_name(tx, bit, name);
            }
        } catch (const Error& e) {
            JIX_LOG("set_placement_tags: update_placement_tag_name failed bit_value={} name='{}': {}", bit, name,
                    e.what());
            throw Error("Failed to update placement tags");
        }
    }
    return {{"success", true}};
}

json PlacementTagHandlers::delete_placement_tag(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    auth.user_or_err();
    std::uint64_t bit = 0;
    try {
        bit = json_util::get_u64(body, "/bit_value", "PlacementTagHandlers::delete_placement_tag");
    } catch (const Error& e) {
        JIX_LOG("delete_placement_tag: missing/invalid bit_value: {}", e.what());
        throw Error(BAD_PAYLOAD);
    }
    if (bitmask::is_reserved_bit(bit)) {
        JIX_LOG("delete_placement_tag: attempt to delete reserved bit_value={}", bit);
        throw Error(BAD_PAYLOAD);
    }
    try {
        PlacementTag::delete_by_bit_value(tx, bit);
    } catch (const Error& e) {
        JIX_LOG("delete_placement_tag: PlacementTag::delete failed bit_value={}: {}", bit, e.what());
        throw Error("Failed to delete placement tag");
    }
    return {{"success", true}};
}

}  // namespace corvane
