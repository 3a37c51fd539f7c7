// The branding of the login page (table `instance_assets`, one row with id 1): an instance name, a system label, a
// tagline and three images (logo, background, favicon), and the process-wide cache that the unauthenticated login
// page reads it through. The installation has one branding, whichever tenant looks at it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "jixshared/db/client.hpp"

namespace jix {

// One image as the browser receives it: both texts empty when there is no image.
struct InstanceImageData {
    std::string mime;
    // The image bytes in standard Base64 with padding.
    std::string bytes_b64;

    bool operator==(const InstanceImageData&) const = default;

    // The image of a row's MIME column and blob: both texts empty unless the MIME text is not empty and the blob is
    // present and not empty.
    static InstanceImageData from_mime_blob(std::string mime, const std::optional<std::string>& blob);
};

// The branding as cached and sent.
struct InstanceLoginAssetsData {
    std::string instance_name;
    std::string system_label;
    std::string login_tagline;
    std::int64_t version = 0;
    InstanceImageData logo;
    InstanceImageData background;
    InstanceImageData favicon;

    // {"images": {"background", "favicon", "logo"} each {"bytes_b64", "mime"}, "instance_name", "login_tagline",
    // "system_label", "version"}.
    nlohmann::json to_json() const;
};

// The texts of the row; the image bytes travel beside it.
struct InstanceLoginAssets {
    std::string instance_name;
    std::string system_label;
    std::string login_tagline;
    std::string logo_mime;
    std::string background_mime;
    std::string favicon_mime;
    std::int64_t version = 1;

    // The values of a new row: "Velmor", "Jix", "Welcome to VelmorJix", "image/png", "image/jpeg", "image/png",
    // version 1.
    static InstanceLoginAssets make();

    // Inserts the row with make()'s values and no images when it does not exist (also when another request inserts
    // it meanwhile). A database failure is passed on as the client's DbError.
    static void ensure_row(db::Tx& tx);
    // Inserts the row with these values, no images and the current time. A database failure is passed on.
    static void store_as_new(db::Tx& tx, const InstanceLoginAssets& assets);
    // Replaces every column of the row: the texts and MIME types of `assets` (its version is ignored), each image's
    // bytes or NULL when absent; adds 1 to the version and stamps the current time. A database failure (a text
    // longer than its column included) is passed on.
    static void update(db::Tx& tx, const InstanceLoginAssets& assets, const std::optional<std::string>& logo,
                       const std::optional<std::string>& background, const std::optional<std::string>& favicon);
};

// The branding as the last read found it, shared by every request of the process. A read compares the cached
// version with the row's on every call, so a change committed by any server on the database is seen by the next
// read that starts after the commit; a hit reads no image and encodes nothing.
class InstanceAssetsCache {
public:
    // The branding, or nullptr when the row does not exist. Reads the row's version, and the whole row only when
    // the cache is empty or holds another version. A database failure is passed on and leaves the cache as it was.
    // No lock is held while the database is read.
    std::shared_ptr<const InstanceLoginAssetsData> get(db::Tx& tx);
    // Empties the cache; the next read loads the row again.
    void invalidate();

    // The process's one cache.
    static InstanceAssetsCache& instance();

private:
    std::shared_mutex mutex_;
    std::shared_ptr<const InstanceLoginAssetsData> cached_;
};

}  // namespace jix
