/*
 * Stores and serves the instance's login branding: three texts and up to three images. The write
 * is for administrators only. It makes sure the row exists, reads all the texts, checks and
 * decodes each image through decode_image_b64, then writes the row and empties InstanceAssetsCache
 * once the transaction commits. The read takes no caller and answers from that cache, which loads
 * from the database when needed.
 */
#include "corvane/handlers/instance_assets_handlers.hpp"

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/instance_assets.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/util/base64.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using nlohmann::json;

namespace instance_assets_handlers {

// Returns nothing when both texts are empty, meaning the image is removed; otherwise it returns
// the MIME type with the decoded bytes. Bytes without a MIME type fail the "image/" prefix check,
// and a MIME type without bytes fails before that check. The prefix check is case-sensitive, so
// "IMAGE/PNG" is refused.
std::optional<std::pair<std::string, std::string>> decode_image_b64(std::string_view name, const std::string& mime,
                                                                    const std::string& b64) {
    if (b64.empty()) {
        if (mime.empty()) return std::nullopt;
        JIX_LOG("set_instance_assets: {} has empty bytes but non-empty mime: '{}'", name, mime);
        throw Error("Invalid image data");
    }
    if (!mime.starts_with("image/")) {
        JIX_LOG("set_instance_assets: invalid mime for {}: '{}'", name, mime);
        throw Error("Invalid image data");
    }
    // The encoded length is bounded before decoding, so an oversized text is never decoded; the
    // decoded length is bounded again below against MAX_IMAGE_BYTES.
    if (b64.size() > MAX_IMAGE_B64_BYTES) {
        JIX_LOG("set_instance_assets: {} base64 too large", name);
        throw Error("Image is too large");
    }
    std::string bytes;
    try {
        bytes = jix::base64::decode(b64);
    } catch (const Error& e) {
        JIX_LOG("set_instance_assets: invalid base64 for {}: {}", name, e.message());
        throw Error("Invalid request");
    }
    // Without this check, a non-empty text that decodes to nothing would store an empty image
    // under a valid MIME type.
    if (bytes.empty()) {
        JIX_LOG("set_instance_assets: {} decoded to empty bytes", name);
        throw Error("Invalid request");
    }
    if (bytes.size() > MAX_IMAGE_BYTES) {
        JIX_LOG("set_instance_assets: {} image too large: {} > {}", name, bytes.size(), MAX_IMAGE_BYTES);
        throw Error("Image is too large");
    }
    return std::pair{mime, std::move(bytes)};
}

}  // namespace instance_assets_handlers

json InstanceAssetsHandlers::set_instance_assets(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    // Unlike the retention handlers, this refusal is logged here and its text is "Forbidden".
    if (!jix::User::get_is_admin_by_user_id(tx, user.user_id)) {
        JIX_LOG("set_instance_assets: user {} is not admin; rejecting", user.user_id);
        throw Error("Forbidden");
    }
    JIX_LOG("set_instance_assets: admin user {} updating instance assets", user.user_id);
    try {
        jix::InstanceLoginAssets::ensure_row(tx);
    } catch (const Error& e) {
        JIX_LOG("set_instance_assets: failed to ensure instance_assets row exists: {}", e.what());
        throw Error("DB error ensuring instance assets row");
    }

    constexpr std::string_view CONTEXT = "set_instance_assets";
    const auto text = [&](std::string_view path) { return jix::json_util::get_string(body, path, CONTEXT); };
    jix::InstanceLoginAssets assets;
    assets.instance_name = text("/instance_name");
    assets.system_label = text("/system_label");
    assets.login_tagline = text("/login_tagline");
    const auto logo_mime = text("/images/logo/mime");
    const auto background_mime = text("/images/background/mime");
    const auto favicon_mime = text("/images/favicon/mime");
    const auto logo_b64 = text("/images/logo/bytes_b64");
    const auto background_b64 = text("/images/background/bytes_b64");
    const auto favicon_b64 = text("/images/favicon/bytes_b64");

    // Images are checked in the order logo, background, favicon; the first failing one throws and
    // nothing is written.
    const auto logo = instance_assets_handlers::decode_image_b64("logo", logo_mime, logo_b64);
    const auto background = instance_assets_handlers::decode_image_b64("background", background_mime, background_b64);
    const auto favicon = instance_assets_handlers::decode_image_b64("favicon", favicon_mime, favicon_b64);
    // An image given as two empty texts is removed: empty MIME type, NULL bytes.
    const auto bytes_of = [](const auto& image) {
        return image ? std::optional<std::string>(image->second) : std::nullopt;
    };
    // A removed image gets the empty MIME type, matching the NULL bytes passed for it.
    assets.logo_mime = logo ? logo->first : "";
    assets.background_mime = background ? background->first : "";
    assets.favicon_mime = favicon ? favicon->first : "";

    JIX_LOG("set_instance_assets: executing InstanceLoginAssets::update");
    try {
        // A database failure is logged and reaches the client as one fixed message. The throw
        // comes before after_commit is registered, so the cache is not emptied.
        jix::InstanceLoginAssets::update(tx, assets, bytes_of(logo), bytes_of(background), bytes_of(favicon));
    } catch (const Error& e) {
        JIX_LOG("set_instance_assets: failed to update instance_assets row: {}", e.what());
        throw Error("DB error updating instance assets");
    }
    // Emptied only once the change is visible: a read before the commit would otherwise cache the old row again.
    // Reads compare versions as well, so a read racing the commit is corrected by the next one.
    JIX_LOG("set_instance_assets: invalidating InstanceAssetsCache");
    tx.after_commit([] { jix::InstanceAssetsCache::instance().invalidate(); });
    return json::object();
}

json InstanceAssetsHandlers::get_instance_assets(jix::db::Tx& tx) {
    JIX_LOG("get_instance_assets: loading instance assets from cache/DB");
    std::shared_ptr<const jix::InstanceLoginAssetsData> data;
    try {
        // A failed load is logged and replaced by a fixed message; a missing row is not an error
        // and answers {}.
        data = jix::InstanceAssetsCache::instance().get(tx);
    } catch (const Error& e) {
        JIX_LOG("get_instance_assets: DB error loading instance_assets: {}", e.what());
        throw Error("Failed to load instance settings");
    }
    if (!data) {
        JIX_LOG("get_instance_assets: no instance_assets row found");
        return json::object();
    }
    JIX_LOG("get_instance_assets: cache/DB hit: version={}, instance_name='{}'", data->version, data->instance_name);
    return data->to_json();
}

}  // namespace corvane
