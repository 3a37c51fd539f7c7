// The branding of the login page: the administrators' method that replaces it and the unauthenticated method the
// login page reads it with. The branding is installation-wide: an administrator of any tenant changes it for all.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct InstanceAssetsHandlers {
    // w_set_instance_assets: an administrator only ("Forbidden"). Replaces the whole branding with the nine texts
    // "/instance_name", "/system_label", "/login_tagline", "/images/<logo|background|favicon>/mime" and
    // ".../bytes_b64" (each image checked by decode_image_b64, in the order logo, background, favicon). Throws
    // "DB error ensuring instance assets row" or "DB error updating instance assets" when the database refuses (a
    // text longer than its column included). The login page's cache is emptied once the change is committed.
    // Returns {}.
    static nlohmann::json set_instance_assets(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // _w_get_instance_assets: the branding's JSON form, or {} before the first change. Needs no caller. Throws
    // "Failed to load instance settings" when the database fails.
    static nlohmann::json get_instance_assets(jix::db::Tx& tx);
};

namespace instance_assets_handlers {

// The longest Base64 text an image may have, and the most bytes it may decode to (10 MiB).
inline constexpr std::size_t MAX_IMAGE_B64_BYTES = 13'981'029;
inline constexpr std::size_t MAX_IMAGE_BYTES = 10'485'760;

// One image of a change: nullopt when both texts are empty (no image), else the MIME text and the decoded bytes.
// Checks in order, each with one task-log line naming `name`: Base64 empty with a MIME text ("Invalid image data");
// MIME text not beginning with "image/" ("Invalid image data"); Base64 longer than MAX_IMAGE_B64_BYTES ("Image is
// too large"); not strict standard Base64 ("Invalid request"); decoded to nothing ("Invalid request"); decoded
// longer than MAX_IMAGE_BYTES ("Image is too large").
std::optional<std::pair<std::string, std::string>> decode_image_b64(std::string_view name, const std::string& mime,
                                                                    const std::string& b64);

}  // namespace instance_assets_handlers

}  // namespace corvane
