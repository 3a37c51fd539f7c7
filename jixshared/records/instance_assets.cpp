/*
 * Stores the single branding row of instance_assets and serves it through a cache that checks the
 * row's version. ensure_row and store_as_new insert the row with NULL images, and update rewrites
 * every column and raises the version by 1. InstanceAssetsCache::get reads only the version on
 * each call, and reloads and Base64-encodes the images only when the cache is empty or holds
 * another version. The cached data is an immutable shared_ptr, so a request keeps its copy while
 * another request replaces or clears the cache. No database error is caught in this file.
 */
#include "jixshared/records/instance_assets.hpp"

#include <mutex>

#include "jixshared/util/base64.hpp"
#include "jixshared/util/clock.hpp"

namespace jix {

namespace {

// Every statement addresses the branding row through this id.
constexpr std::uint8_t ROW_ID = 1;

nlohmann::json image_json(const InstanceImageData& image) {
    return {{"mime", image.mime}, {"bytes_b64", image.bytes_b64}};
}

// Inserts the row with these values, no images and the current time; with `if_absent` a row already there is kept
// as it is instead of failing the statement.
void insert_assets_row(db::Tx& tx, const InstanceLoginAssets& assets, bool if_absent) {
    // The optional suffix turns a duplicate key into a no-op update (id = id), so an existing row
    // is kept unchanged and no error is raised. The three blob columns are bound as NULL, and the
    // version comes from `assets` (1 from make()).
    tx.exec(std::string("INSERT INTO instance_assets ( id, instance_name, system_label, login_tagline, logo_mime, "
                        "logo_blob, background_mime, background_blob, favicon_mime, favicon_blob, version, "
                        "updated_tstamp ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)") +
                (if_absent ? " ON DUPLICATE KEY UPDATE id = id" : ""),
            ROW_ID, assets.instance_name, assets.system_label, assets.login_tagline, assets.logo_mime, nullptr,
            assets.background_mime, nullptr, assets.favicon_mime, nullptr, assets.version, now_unix());
}

}  // namespace

InstanceImageData InstanceImageData::from_mime_blob(std::string mime, const std::optional<std::string>& blob) {
    if (mime.empty() || !blob || blob->empty()) return {};
    // Base64 encoding happens only here, when the cache loads the row, so a cache hit does no
    // encoding.
    return {std::move(mime), base64::encode(*blob)};
}

nlohmann::json InstanceLoginAssetsData::to_json() const {
    return {
        {"instance_name", instance_name},
        {"system_label", system_label},
        {"login_tagline", login_tagline},
        {"version", version},
        {"images",
         {{"logo", image_json(logo)}, {"background", image_json(background)}, {"favicon", image_json(favicon)}}},
    };
}

InstanceLoginAssets InstanceLoginAssets::make() {
    return {"Velmor", "Jix", "Welcome to VelmorJix", "image/png", "image/jpeg", "image/png", 1};
}

void InstanceLoginAssets::ensure_row(db::Tx& tx) {
    // The SELECT already shows the row exists, so the insert is skipped in the common case.
    if (tx.query_first("SELECT 1 FROM instance_assets WHERE id = ? LIMIT 1", ROW_ID)) return;
    // The read misses a row that another request has inserted but not yet committed: insert only where there is
    // still none.
    insert_assets_row(tx, make(), true);
}

void InstanceLoginAssets::store_as_new(db::Tx& tx, const InstanceLoginAssets& assets) {
    insert_assets_row(tx, assets, false);
}

void InstanceLoginAssets::update(db::Tx& tx, const InstanceLoginAssets& assets, const std::optional<std::string>& logo,
                                 const std::optional<std::string>& background,
                                 const std::optional<std::string>& favicon) {
    // An absent image is bound as std::monostate, which makes it NULL. Present bytes are wrapped
    // in db::Blob so they go to the blob column as binary parameters.
    const auto blob = [](const std::optional<std::string>& bytes) -> db::Param {
        if (!bytes) return std::monostate{};
        return db::Blob(std::string_view(*bytes));
    };
    // The version is raised inside SQL, so the version in `assets` is ignored; the new number is
    // what makes every server's cache reload. When no row exists, this statement changes nothing
    // and nothing here reports it.
    tx.exec(
        "UPDATE instance_assets SET instance_name = ?, system_label = ?, login_tagline = ?, logo_mime = ?, logo_blob "
        "= ?, background_mime = ?, background_blob = ?, favicon_mime = ?, favicon_blob = ?, version = version + 1, "
        "updated_tstamp = ? WHERE id = ? LIMIT 1",
        assets.instance_name, assets.system_label, assets.login_tagline, assets.logo_mime, blob(logo),
        assets.background_mime, blob(background), assets.favicon_mime, blob(favicon), now_unix(), ROW_ID);
}

// The shared lock is held only to copy the pointer, and it is released before any query runs.
std::shared_ptr<const InstanceLoginAssetsData> InstanceAssetsCache::get(db::Tx& tx) {
    std::shared_ptr<const InstanceLoginAssetsData> cached;
    {
        std::shared_lock lock(mutex_);
        cached = cached_;
    }
    // The version alone tells whether the cached branding is still the stored one: a change committed through
    // this server or any other adds 1 to it.
    const auto version = tx.query_first("SELECT version FROM instance_assets WHERE id = ? LIMIT 1", ROW_ID);
    // When the row has gone, the cache is cleared so that a row created again with the same
    // version number is not answered from stale data.
    if (!version) {
        invalidate();
        return nullptr;
    }
    // A NULL version reads as 0. Example: cached version 3 with row version 3 returns the cache
    // without reading any image; row version 4 falls through to a reload.
    if (cached && cached->version == version->get_i64(0).value_or(0)) return cached;

    // The row can change between the two reads, so the version stored with the data is read from
    // this second query (column 9) and always matches the content loaded.
    const auto row = tx.query_first(
        "SELECT instance_name, system_label, login_tagline, logo_mime, logo_blob, background_mime, background_blob, "
        "favicon_mime, favicon_blob, version FROM instance_assets WHERE id = ? LIMIT 1",
        ROW_ID);
    if (!row) {
        invalidate();
        return nullptr;
    }
    // Columns 4, 6 and 8 are the blobs, read as optional text; NULL gives nullopt and so an empty
    // image.
    auto loaded = std::make_shared<const InstanceLoginAssetsData>(InstanceLoginAssetsData{
        .instance_name = row->get_string(0).value_or(""),
        .system_label = row->get_string(1).value_or(""),
        .login_tagline = row->get_string(2).value_or(""),
        .version = row->get_i64(9).value_or(0),
        .logo = InstanceImageData::from_mime_blob(row->get_string(3).value_or(""), row->get_string(4)),
        .background = InstanceImageData::from_mime_blob(row->get_string(5).value_or(""), row->get_string(6)),
        .favicon = InstanceImageData::from_mime_blob(row->get_string(7).value_or(""), row->get_string(8)),
    });
    {
        // When loads run at the same time, the last store wins; each caller still returns the copy
        // it loaded itself.
        std::unique_lock lock(mutex_);
        cached_ = loaded;
    }
    return loaded;
}

void InstanceAssetsCache::invalidate() {
    // Clearing drops only the cache's own reference; data already handed to callers stays valid
    // for them.
    std::unique_lock lock(mutex_);
    cached_.reset();
}

InstanceAssetsCache& InstanceAssetsCache::instance() {
    // A function-local static, so it is built once, on the first call, even when several threads
    // call at once.
    static InstanceAssetsCache INSTANCE_CACHE;
    return INSTANCE_CACHE;
}

}  // namespace jix
