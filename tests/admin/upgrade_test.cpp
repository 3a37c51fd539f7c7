// upgrade db of the real jixadm binary: nothing to do, missing versions applied, and the databases it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/db_fixture.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::HasSubstr;

// Runs a single-value query on the test database and returns column 0 as unsigned; a NULL value
// yields 0.
std::uint64_t count(const std::string& sql) {
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    return tx.query_first(sql)->get_u64(0).value_or(0);
}

RunResult upgrade_db() {
    AdminTempDir dir;
    // Each call uses a fresh temporary directory and a configuration written by write_test_cfg.
    return run_jixadm({"-c", write_test_cfg(dir.file("jix.cfg")), "upgrade", "db"});
}

const std::string HEAD_AT_18 =
    "Checking for pending database upgrades...\n"
    "Current database schema version: 18\n"
    "Latest available version: 18\n";

TEST(JixadmUpgradeDb, UpToDateChangesNothingButKeepsTheSupportTables) {
    create_test_schema();
    // The support tables are dropped from an up-to-date schema; the run still reports nothing to
    // do, yet the count of 2 below shows both were created again.
    exec_on_test_db("DROP TABLE desktop_config");
    exec_on_test_db("DROP TABLE lock_rows");
    const auto r = upgrade_db();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, HEAD_AT_18 + "Database schema is already up to date.\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                    "table_name IN ('desktop_config', 'lock_rows')"),
              2u);
}

TEST(JixadmUpgradeDb, AppliesTheMissingVersionsInOrder) {
    create_test_schema();
    // Removing the tracking rows for 17 and 18 leaves the database at 16; the run applies 17 then
    // 18 in order, after which all 18 rows have an end timestamp and a second run finds nothing.
    exec_on_test_db("DELETE FROM schema_upgrades WHERE upgrade_version >= 17");
    const auto r = upgrade_db();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Checking for pending database upgrades...\n"
              "Current database schema version: 16\n"
              "Latest available version: 18\n"
              "Version 17 applied successfully.\n"
              "Version 18 applied successfully.\n"
              "Successfully applied 2 upgrade version(s).\n"
              "Database schema is now at version 18.\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_upgrades WHERE end_tstamp IS NOT NULL"), 18u);
    EXPECT_EQ(upgrade_db().out, HEAD_AT_18 + "Database schema is already up to date.\n");
}

TEST(JixadmUpgradeDb, RefusesAnUnfinishedVersion) {
    create_test_schema();
    exec_on_test_db("DELETE FROM schema_upgrades WHERE upgrade_version = 18");
    // A row with a start timestamp but a NULL end counts as unfinished; the run refuses with
    // status 1 and leaves that row as it is.
    exec_on_test_db(
        "INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) VALUES (18, 'x', 7, "
        "NULL)");
    const auto r = upgrade_db();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Task failed: Found unfinished upgrade for version 18 started at 7. Manual inspection required.\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_upgrades WHERE end_tstamp IS NULL"), 1u);
}

TEST(JixadmUpgradeDb, RefusesADatabaseNewerThanTheProgram) {
    create_test_schema();
    // A finished row for 19, one past what the binary knows, makes it refuse after printing the
    // current version.
    exec_on_test_db(
        "INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) VALUES (19, 'x', 1, "
        "2)");
    const auto r = upgrade_db();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Task failed: Database is at version 19 but this code only knows about versions up "
                                 "to 18.\nThis usually means:\n"));
    EXPECT_THAT(r.out, HasSubstr("Current database schema version: 19\n"));
}

TEST(JixadmUpgradeDb, RefusesADatabaseWithoutTheTrackingTable) {
    // No create_test_schema here, so schema_upgrades is missing and only the first progress line
    // prints before the failure.
    const auto r = upgrade_db();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Checking for pending database upgrades...\n");
    // The text is the schema module's own; it names the missing table.
    EXPECT_THAT(r.err, ::testing::StartsWith("Task failed: "));
    EXPECT_THAT(r.err, HasSubstr("schema_upgrades"));
}

}  // namespace
}  // namespace jix::testing
