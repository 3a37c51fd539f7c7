// check db and check sizing of the real jixadm binary against the private test server: the report for an
// unreachable, empty, behind, ahead and current database, and the sizing lines with and without "-c".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jixshared/db/db_util.hpp"
#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/health/jix_sizing.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Writes a test configuration into a temporary directory and runs "jixadm -c <cfg> check" followed
// by args. A given passwd goes into that configuration.
RunResult check(const std::vector<std::string>& args, std::optional<std::string> passwd = std::nullopt) {
    AdminTempDir dir;
    std::vector<std::string> argv = {"-c", write_test_cfg(dir.file("jix.cfg"), std::move(passwd)), "check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_jixadm(argv);
}

// The Galera block as the test server reports its own status variables (it runs without the Galera provider).
std::string galera_block() {
    // The Galera lines are read from the test server itself, so the expected output follows
    // whatever that server reports.
    auto lease = test_pool()->acquire();
    const auto g = GaleraStatus::read(*lease);
    return "\n  Galera cluster size: " + std::to_string(g.cluster_size) + "\n  Cluster status: " + g.cluster_status +
           "\n  Local state: " + g.local_state + "\n  Ready: " + g.ready + "\n  Connected: " + g.connected + "\n";
}

TEST(JixadmCheckDb, ReportsEachStateOfTheDatabase) {
    // This runs before any schema exists; the missing table is reported as an issue, yet the exit
    // status stays 0.
    const auto r = check({"db"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  Issue: Failed to ensure schema upgrades table: Table schema_upgrades does not exist. Initialize the "
              "database first with: jixadm setup init-db\n");

    create_test_schema();
    const auto current = check({"db"});
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.out, "  Current schema version: 18\n  Schema is up to date\n" + galera_block());

    // Deleting versions 17 and up makes the database report 16, with 17 and 18 listed as pending
    // in order.
    exec_on_test_db("DELETE FROM schema_upgrades WHERE upgrade_version >= 17");
    const auto behind = check({"db"});
    EXPECT_EQ(behind.status, 0) << behind.err;
    EXPECT_EQ(behind.out, "  Current schema version: 16\n  Pending upgrades:\n    Version 17: " +
                              SchemaUpgrade::get_description(17) +
                              "\n    Version 18: " + SchemaUpgrade::get_description(18) + "\n" + galera_block());

    // Versions 17 to 19 go back in, and 19 lies beyond the newest known upgrade. The compatibility
    // issue then comes first, followed by an empty pending list.
    exec_on_test_db(
        "INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) VALUES (17, 'x', 1, 2), "
        "(18, 'x', 1, 2), (19, 'x', 1, 2)");
    const auto ahead = check({"db"});
    EXPECT_EQ(ahead.status, 0) << ahead.err;
    EXPECT_THAT(ahead.out, StartsWith("  Issue: Version compatibility check failed: Database is at version 19"));
    EXPECT_THAT(ahead.out,
                HasSubstr("\n  Current schema version: 19\n  Pending upgrades:\n\n  Galera cluster size: 0\n"));
}

TEST(JixadmCheckDb, AnUnreachableDatabaseIsOneIssueAndKeepsThePasswordOut) {
    const std::string passwd = "Wr0ng'Pw\\;";
    const auto r = check({"db"}, passwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("  Issue: Database connection failed: "));
    // The only newline is the last character, so the whole failure is one issue line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    // The password is searched for in both stdout and stderr.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(passwd)));
}

// Without -c the count comes from the configuration (3); with -c the report names the command line
// as its source.
TEST(JixadmCheckSizing, NamesWhereTheCountCameFrom) {
    const struct {
        std::vector<std::string> args;
        std::uint64_t cluster_cnt;
        std::string source;
    } cases[] = {
        {{"sizing"}, 3, "config file"},
        {{"sizing", "-c", "5"}, 5, "cli"},
        {{"sizing", "-c", "18446744073709551615"}, 18446744073709551615u, "cli"},
    };
    for (const auto& c : cases) {
        std::string expected =
            "Checking sizing for " + std::to_string(c.cluster_cnt) + " cluster per " + c.source + "...\n";
        // The notes are computed in this process with the same function, so the test does not copy
        // the sizing rules.
        for (const auto& note : JixSizing::get_sizing_notes(c.cluster_cnt)) expected += "Sizing: " + note + "\n";
        const auto r = check(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
    // So many clusters need more memory than any host has: the note shows.
    EXPECT_THAT(check({"sizing", "-c", "18446744073709551615"}).out, HasSubstr("\nSizing: Memory: needed "));
}

}  // namespace
}  // namespace jix::testing
