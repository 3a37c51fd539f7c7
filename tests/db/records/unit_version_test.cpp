/*
 * Checks UnitVersion numbering, tag masks, freezing and the per-type detail rows. add_version
 * numbers a new version one above the version it builds on. stored_versions reads the raw number,
 * mask and frozen columns, and these are compared with what the record readers, tag writers and
 * update_in_place produce. Raw SQL sets states the writers never make, such as extra tag bits or
 * deleted detail rows.
 */
#include "jixshared/records/unit_version.hpp"

#include "tests/db/records/unit_fixture.hpp"

namespace jix::testing {
namespace {

using UnitVersionTest = UnitTest;
using Stored = StoredVersion;

TEST_F(UnitVersionTest, NewVersionsAreNumberedFromWhatTheyBuildOn) {
    const auto unit = add_unit(add_tenant("acme"), 1);
    EXPECT_EQ(UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1).version, 1u);
    // A version built on 4 is 5, also when 2 to 4 were never stored.
    EXPECT_EQ(add_version(unit, 4).version, 5u);
    EXPECT_EQ(UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1).version, 5u);
    // Building on a number already built on collides on the unique key: a competitor took the number, so the
    // transaction counts as conflicted and its request is run again.
    EXPECT_FALSE(tx().conflicted());
    EXPECT_EQ(error_of([&] { add_version(unit, 4); }), "Failed to store new Unit Version");
    EXPECT_TRUE(tx().conflicted());
    // The failed insert leaves only versions 1 and 5 stored.
    EXPECT_EQ(stored_versions(unit.unit_id), (std::vector<Stored>{{1, 0, 0}, {5, 0, 0}}));
}

TEST_F(UnitVersionTest, RecordReadersKeepOnlyTheReservedTagBits) {
    const auto unit = add_unit(add_tenant("acme"), 1);
    // Writing 0x35 straight into the row gives it bits the record readers drop.
    tx().exec("UPDATE unit_versions SET version_tags=0x35 WHERE unit_id=?", unit.unit_id);

    const auto newest = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1);
    // Of 0x35 the readers keep 0x5 and drop 0x30, and every single-version and list reader below
    // agrees.
    EXPECT_EQ(newest.version_tags, 0x5u);
    EXPECT_EQ(UnitVersion::get_by_unit_id_and_version(tx(), unit.unit_id, 1, 1).version_tags, 0x5u);
    EXPECT_EQ(UnitVersion::get_unit_version_id_by_unit_version_and_id(tx(), 1, unit.unit_id).version_tags, 0x5u);
    EXPECT_EQ(UnitVersion::get_by_unit_id(tx(), unit.unit_id).at(0).version_tags, 0x5u);
    // get_all_versions_raw returns the stored mask unchanged.
    EXPECT_EQ(UnitVersion::get_all_versions_raw(tx(), unit.unit_id),
              (std::vector<UnitVersionRaw>{{.version = 1, .version_tags = 0x35, .frozen = false}}));
    // The single-version readers carry the detail of the type asked for, and only that one.
    EXPECT_EQ(newest.cmd, UnitVersionCmd{"run.sh --serve"});
    // Asking for type 4 on a unit of type 1 yields no command detail.
    EXPECT_FALSE(UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 4).cmd.has_value());
}

TEST_F(UnitVersionTest, NewVersionTakesItsTagBitsFromEveryOtherVersion) {
    const auto unit = add_unit(add_tenant("acme"), 3);
    // Bit 0x10 moves with each new version. Version 2 gets 0x12. Version 3 gets 0x14 and takes
    // 0x10 from version 2, leaving it 0x2. Version 4 gets 0x10 and takes it from version 3,
    // leaving 0x4.
    add_version(unit, 1, 0x12);
    add_version(unit, 2, 0x14);
    add_version(unit, 3, 0x10);
    EXPECT_EQ(stored_versions(unit.unit_id), (std::vector<Stored>{{1, 0, 0}, {2, 0x2, 0}, {3, 0x4, 0}, {4, 0x10, 0}}));
    // get_all_versions_raw lists the newest version first.
    EXPECT_EQ(UnitVersion::get_all_versions_raw(tx(), unit.unit_id).front().version, 4u);
}

TEST_F(UnitVersionTest, TaggingTheNewestVersionMovesBitsAndFreezesForGood) {
    const auto unit = add_unit(add_tenant("acme"), 1);
    add_version(unit, 1);
    // Tagging version 1 with 0x3 and freezing it leaves version 2 untouched.
    UnitVersion::update_version_tags_by_version(tx(), unit.unit_id, 1, 0x3, true);
    EXPECT_EQ(stored_versions(unit.unit_id), (std::vector<Stored>{{1, 0x3, 1}, {2, 0, 0}}));

    // Tagging the newest with 0x1 moves that bit off version 1 (0x3 becomes 0x2) and freezes
    // version 2.
    UnitVersion::update_latest_version_tags(tx(), unit.unit_id, 0x1, true);
    EXPECT_EQ(stored_versions(unit.unit_id), (std::vector<Stored>{{1, 0x2, 1}, {2, 0x1, 1}}));
    // A mask of 0 removes the tags and leaves the version frozen; the other versions keep theirs.
    UnitVersion::update_latest_version_tags(tx(), unit.unit_id, 0, false);
    EXPECT_EQ(stored_versions(unit.unit_id), (std::vector<Stored>{{1, 0x2, 1}, {2, 0, 1}}));
    EXPECT_TRUE(log_lines().empty());

    EXPECT_EQ(UnitVersion::is_frozen(tx(), UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 1).unit_version_id),
              true);
    // An unknown version id gives nullopt rather than an error.
    EXPECT_EQ(UnitVersion::is_frozen(tx(), 999999), std::nullopt);
}

TEST_F(UnitVersionTest, TaggingAVersionTheUnitLacksFailsAndWritesNothing) {
    const auto unit = add_unit(add_tenant("acme"), 1);
    add_version(unit, 1, 0x4);
    add_version(unit, 2);
    // Version 9 does not exist, so the call throws, bit 0x4 stays on version 2, and one log line
    // is written.
    EXPECT_EQ(error_of([&] { UnitVersion::update_version_tags_by_version(tx(), unit.unit_id, 9, 0x4, false); }),
              "No Such UnitVersion");
    EXPECT_EQ(stored_versions(unit.unit_id), (std::vector<Stored>{{1, 0, 0}, {2, 0x4, 0}, {3, 0, 0}}));
    ASSERT_EQ(log_lines().size(), 1u);

    // A unit without versions cannot be tagged either way.
    const auto bare = add_unit(add_tenant("globex"), 4);
    tx().exec("DELETE FROM unit_versions WHERE unit_id=?", bare.unit_id);
    // With no versions left, the latest-version update fails on loading and the newest reader
    // fails too, each with its own message.
    EXPECT_EQ(error_of([&] { UnitVersion::update_latest_version_tags(tx(), bare.unit_id, 0x2, false); }),
              "Failed to load unit version");
    EXPECT_EQ(error_of([&] { UnitVersion::get_newest_by_unit_id(tx(), bare.unit_id, 4); }), "No Such UnitVersion");
}

TEST_F(UnitVersionTest, MissingDetailRowLeavesTheDetailEmpty) {
    const auto unit = add_unit(add_tenant("acme"), 2);
    const auto v = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2);
    tx().exec("DELETE FROM unit_version_containers WHERE unit_version_id=?", v.unit_version_id);
    EXPECT_FALSE(UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2).container.has_value());
    EXPECT_EQ(error_of([&] { UnitVersion::get_by_unit_id_and_version(tx(), unit.unit_id, 2, 2); }),
              "No Such UnitVersion");
}

TEST_F(UnitVersionTest, VmUpgradeStrategyTellsWhetherTheLastWriteChangedTheImage) {
    const auto unit = add_unit(add_tenant("acme"), 3);
    auto v = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 3);
    EXPECT_EQ(v.vm->upgrade_strategy, 0);
    // Each call writes image and memory through update_in_place and reads back the upgrade
    // strategy that write left.
    const auto strategy_after = [&](const std::string& image, std::uint64_t memory_gb) {
        v.vm->image = image;
        v.vm->memory_gb = memory_gb;
        v.update_in_place(tx());
        return UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 3).vm->upgrade_strategy;
    };
    // A new image gives 1, and a memory change alone (4 to 8 GB) gives 0. Another new image gives
    // 1 again, and rewriting the same image gives 0.
    EXPECT_EQ(strategy_after("https://images.example.com/vm2.qcow2", 4), 1);
    EXPECT_EQ(strategy_after("https://images.example.com/vm2.qcow2", 8), 0);
    EXPECT_EQ(strategy_after("https://images.example.com/vm3.qcow2", 8), 1);
    EXPECT_EQ(strategy_after("https://images.example.com/vm3.qcow2", 8), 0);
    EXPECT_EQ(UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 3).vm->memory_gb, 8u);
}

TEST_F(UnitVersionTest, ContainerMountsRoundTripAsNullAndUpdatesCreateNoRow) {
    const auto project = add_tenant("acme");
    const auto unit = add_unit(project, 2);
    auto v = UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2);
    // The version add_unit stores has no mounts, and they read back as nullopt.
    EXPECT_EQ(v.container->mount_persistent, std::nullopt);
    v.container->mount_shared = "/shared";
    v.update_in_place(tx());
    EXPECT_EQ(UnitVersion::get_newest_by_unit_id(tx(), unit.unit_id, 2).container, v.container);
    // After mount_shared is set, mount_persistent is still NULL in the row, not an empty text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unit_version_containers WHERE unit_version_id=? AND mount_persistent IS "
                    "NULL",
                    v.unit_version_id),
              1u);

    // A command update of a version without a command row succeeds and creates none.
    UnitVersionCmd{"ls"}.update(tx(), v.unit_version_id);
    EXPECT_EQ(UnitVersionCmd::get_by_unit_version_id(tx(), v.unit_version_id), std::nullopt);
    // An image longer than its column is refused, not cut.
    v.container->image = std::string(256, 'i');
    EXPECT_EQ(error_of([&] { v.update_in_place(tx()); }), "Failed to update Unit Version Container");
}

}  // namespace
}  // namespace jix::testing
