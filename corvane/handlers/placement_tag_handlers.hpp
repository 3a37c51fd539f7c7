// The browser methods on the placement tag catalogue: the names of the bits of node and unit placement masks.
//
// The catalogue is global by design: one table for the whole system, not scoped to a project or an entity, and it
// holds bit values and names only, never a tenant's UUIDs. Any signed-in browser user may read and change it.
// Every handler runs on the request's transaction, so a refused request leaves the catalogue as it was, including
// entries of the same request that were already written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

// A submitted tag name as it is compared and stored: every byte below 0x20 and 0x7F removed (characters from 0x80
// up stay), then Unicode white space trimmed from both ends, then cut to its first 50 Unicode scalar values, the
// column's width. Because the cut comes last, a long name may end in a space.
std::string clean_placement_tag_name(std::string_view name);

struct PlacementTagHandlers {
    // w_get_placement_tags: {"placement_tags": [{"bit_position", "bit_value", "is_reserved", "placement_tag_name"}]}
    // for every stored row, lowest bit first. A reserved bit lists with its fixed name whatever the row holds; any
    // other name is listed as stored. A stored value that is not one bit up to 0x8000 fails the whole listing with
    // "Failed to load placement tags".
    static nlohmann::json get_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_placement_tags: `/placement_tag_names` (texts) paired by index with `/bit_values` (non-negative
    // integers). Each name is cleaned; a reserved bit only accepts its own fixed name (nothing is written for it), any
    // other bit gets the name stored, or cleared when it is blank. Refusals ("Invalid placement tag payload"): a
    // missing or mistyped list, lists of different lengths, a value that is not one bit up to 0x8000, a repeated
    // value, another name for a reserved bit. A failing write gives "Failed to update placement tags". Returns
    // {"success": true}.
    static nlohmann::json set_placement_tags(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_delete_placement_tag: `/bit_value`. Clears the bit's name and keeps its row; a bit without a row is left
    // alone and still succeeds. A missing value or a reserved bit gives "Invalid placement tag payload", a value
    // that is not one bit below 0x10000 or a failing write "Failed to delete placement tag". Returns
    // {"success": true}.
    static nlohmann::json delete_placement_tag(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
