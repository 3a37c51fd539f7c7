#include "jixshared/records/instance_assets.hpp"

#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using InstanceAssetsRecordTest = TenancyTest;

TEST_F(InstanceAssetsRecordTest, FirstWriteMakesTheRowThenEachUpdateAddsOne) {
    InstanceAssetsCache cache;
    EXPECT_EQ(cache.get(tx()), nullptr);
    EXPECT_EQ(tx().query_first("SELECT COUNT(*) FROM instance_assets")->get_u64(0), 0u);

    InstanceLoginAssets::ensure_row(tx());
    InstanceLoginAssets::ensure_row(tx());
    const auto defaults = cache.get(tx());
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->version, 1);
    EXPECT_EQ(defaults->instance_name, "Velmor");
    EXPECT_EQ(defaults->login_tagline, "Welcome to VelmorJix");
    // The default MIME types come without images: shown as no image.
    EXPECT_EQ(defaults->logo, InstanceImageData{});

    auto assets = InstanceLoginAssets::make();
    assets.instance_name = "Acme";
    InstanceLoginAssets::update(tx(), assets, std::string("\x89PNG", 4), std::string(), std::nullopt);
    const auto updated = cache.get(tx());
    EXPECT_EQ(updated->version, 2);
    EXPECT_EQ(updated->instance_name, "Acme");
    EXPECT_EQ(updated->logo, (InstanceImageData{"image/png", "iVBORw=="}));
    // A blob of zero bytes is no image either.
    EXPECT_EQ(updated->background, InstanceImageData{});
    EXPECT_EQ(updated->to_json().at("images").at("background"), nlohmann::json({{"mime", ""}, {"bytes_b64", ""}}));
}

TEST_F(InstanceAssetsRecordTest, CacheServesItsCopyUntilTheVersionChanges) {
    InstanceAssetsCache cache;
    InstanceLoginAssets::ensure_row(tx());
    InstanceLoginAssets::update(tx(), InstanceLoginAssets::make(), std::string("abc"), std::nullopt, std::nullopt);
    const auto first = cache.get(tx());

    // Same version: the cached copy, without reading the images again.
    tx().exec("UPDATE instance_assets SET logo_blob='xyz' WHERE id=1");
    EXPECT_EQ(cache.get(tx()), first);
    // Another version (a change through any server): read anew.
    tx().exec("UPDATE instance_assets SET version=version+1 WHERE id=1");
    const auto second = cache.get(tx());
    EXPECT_NE(second, first);
    EXPECT_EQ(second->logo.bytes_b64, "eHl6");
    cache.invalidate();
    EXPECT_NE(cache.get(tx()), second);
    // The row gone: nothing, and nothing kept.
    tx().exec("DELETE FROM instance_assets");
    EXPECT_EQ(cache.get(tx()), nullptr);
}

}  // namespace
}  // namespace jix::testing
