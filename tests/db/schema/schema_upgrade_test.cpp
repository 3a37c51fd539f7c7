// The schema versions against a real server. Each test works in a scratch database of its own next to the
// process's fresh database, so it starts from exactly the state it needs (empty, partly upgraded, hand-made
// tracking rows) whatever else the test binary puts into the fresh database.
#include "jixshared/db/schema_upgrade.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

using jix::SchemaUpgrade;
using jix::db::Connection;
using jix::db::Tx;

// The count of versions the program knows. Tests compare against it, not against
// get_latest_upgrade_version, so adding a version means raising it here too.
constexpr std::uint64_t LATEST = 18;

// The refusal text for a tracking row that has a start time but no end time. Tests compare it
// whole.
std::string unfinished_text(std::uint64_t version, std::int64_t start) {
    return fmt::format("Found unfinished upgrade for version {} started at {}. Manual inspection required.", version,
                       start);
}

// A database of its own on the test server, dropped when the test ends. Its name extends the process's fresh
// database name, so it is made of safe characters only.
class UpgradeScratchDatabase {
public:
    // The name is the fresh database's name plus "_s" and a process-wide counter: scratch
    // databases made one after another get suffixes _s0, _s1 and so on, so they never collide.
    UpgradeScratchDatabase() : name_(fmt::format("{}_s{}", jix::testing::test_db_options().database, counter()++)) {
        // CREATE runs on a temporary server connection, which is closed when the full expression
        // ends.
        server().exec_text(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name_));
        auto options = jix::testing::test_server_options();
        options.database = name_;
        // The test's own session is bound to the new database through a copy of the server options
        // with database replaced.
        conn_.emplace(Connection::connect(options));
    }
    ~UpgradeScratchDatabase() {
        // Closes the test's own session before the DROP runs on a separate connection.
        conn_.reset();
        // A destructor must not throw, so a failed drop becomes a test failure rather than an
        // exception.
        try {
            server().exec_text(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not drop " << name_ << ": " << e.what();
        }
    }
    // Copying is forbidden so that exactly one object drops the database.
    UpgradeScratchDatabase(const UpgradeScratchDatabase&) = delete;
    UpgradeScratchDatabase& operator=(const UpgradeScratchDatabase&) = delete;

    Connection& conn() { return *conn_; }

private:
    // A function-local static that starts at 0 and only grows while the process runs.
    static int& counter() {
        static int n = 0;
        return n;
    }
    // A new connection on each call, used only for CREATE and DROP, which name the database
    // explicitly.
    static Connection server() { return Connection::connect(jix::testing::test_server_options()); }

    std::string name_;
    std::optional<Connection> conn_;
};

// NULL prints as NULL, decimals as their text, and strings in single quotes; other alternatives go
// through fmt. So the string '0' and the integer 0 stay distinguishable in dumps.
std::string render(const jix::db::Row::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return "NULL";
            } else if constexpr (std::is_same_v<V, jix::db::Row::Decimal>) {
                return v.text;
            } else if constexpr (std::is_same_v<V, std::string>) {
                return "'" + v + "'";
            } else {
                return fmt::format("{}", v);
            }
        },
        value);
}

// Every row of a query, each rendered as one line.
std::vector<std::string> dump(Tx& tx, std::string_view sql) {
    std::vector<std::string> lines;
    for (const auto& row : tx.query(sql)) {
        std::string line;
        // Every value, the last one included, is followed by " | ", which is why expected lines
        // end with a trailing separator, as in "2 | ".
        for (std::size_t i = 0; i < row.size(); ++i) line += render(row.value(i)) + " | ";
        lines.push_back(std::move(line));
    }
    return lines;
}

// The whole definition of the current database: columns, indexes, constraints and the tracking rows.
std::vector<std::string> schema_snapshot(Tx& tx) {
    std::vector<std::string> all;
    // Four ordered queries appended in turn: columns, indexes, constraints, then tracking rows.
    // The tracking rows include both timestamps, so any rewritten or added row changes the
    // snapshot.
    for (const auto* sql : {
             "SELECT table_name, ordinal_position, column_name, column_type, is_nullable, column_default, column_key "
             "FROM information_schema.columns WHERE table_schema = DATABASE() ORDER BY table_name, ordinal_position",
             "SELECT table_name, index_name, seq_in_index, column_name, non_unique FROM information_schema.statistics "
             "WHERE table_schema = DATABASE() ORDER BY table_name, index_name, seq_in_index",
             "SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints "
             "WHERE table_schema = DATABASE() ORDER BY table_name, constraint_name",
             "SELECT upgrade_id, upgrade_version, description, start_tstamp, end_tstamp FROM schema_upgrades "
             "ORDER BY upgrade_id",
         }) {
        const auto part = dump(tx, sql);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<std::string> table_names(Tx& tx) {
    std::vector<std::string> names;
    for (const auto& row :
         tx.query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()")) {
        // Dereferenced without a check, since information_schema always supplies a table name.
        names.push_back(*row.get_string(0));
    }
    // Sorted here because the query has no ORDER BY.
    std::sort(names.begin(), names.end());
    return names;
}

void apply_versions(Tx& tx, std::uint64_t from, std::uint64_t to) {
    // Runs versions from through to inclusive, each with the program's own description. When to <
    // from, nothing runs.
    for (std::uint64_t v = from; v <= to; ++v) SchemaUpgrade::execute_upgrade(tx, v, SchemaUpgrade::get_description(v));
}

// Writes a finished tracking row described as "v" plus the version, with start 100 and end 200 by
// default.
void insert_finished(Tx& tx, std::uint64_t version, std::int64_t start = 100, std::int64_t end = 200) {
    tx.exec("INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) VALUES (?, ?, ?, ?)",
            version, fmt::format("v{}", version), start, end);
}

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const jix::Error& e) {
        return e.message();
    }
    return "<no error>";
}

// Versions must be numbered 1 through LATEST in order, with no gaps.
TEST(SchemaVersionList, ListsEighteenVersionsAscendingWithTheirDescriptions) {
    const auto versions = SchemaUpgrade::get_upgrade_versions();
    ASSERT_EQ(versions.size(), LATEST);
    for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].version, i + 1);
    EXPECT_EQ(SchemaUpgrade::get_latest_upgrade_version(), LATEST);
    EXPECT_EQ(SchemaUpgrade::get_description(1), "Initial setup");
    EXPECT_EQ(SchemaUpgrade::get_description(18), "Added process_locks table for distributed process coordination");
    // Both neighbours of the valid range, 0 and LATEST + 1, are refused.
    EXPECT_EQ(error_of([] { SchemaUpgrade::get_description(0); }), "Unknown upgrade version: 0");
    EXPECT_EQ(error_of([] { SchemaUpgrade::get_description(19); }), "Unknown upgrade version: 19");
}

TEST(SchemaVersionList, CompatibilityRefusesOnlyADatabaseNewerThanTheProgram) {
    // An empty database (version 0) and a database at the latest version both pass. Only a
    // database ahead of the program is refused.
    EXPECT_NO_THROW(SchemaUpgrade::validate_version_compatibility(0, LATEST));
    EXPECT_NO_THROW(SchemaUpgrade::validate_version_compatibility(LATEST, LATEST));
    EXPECT_EQ(error_of([] { SchemaUpgrade::validate_version_compatibility(19, 18); }),
              "Database is at version 19 but this code only knows about versions up to 18.\n"
              "This usually means:\n"
              "- You're running old code against a newer database\n"
              "- A previous upgrade failed and left the database in an inconsistent state\n"
              "Please ensure you're running the correct version of the code.");
}

TEST(SchemaUpgradeDb, EmptyDatabaseReachesTheLatestVersionWithTheSupportTables) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    // On a bare database the check fails with the setup hint, before any tracking table exists.
    EXPECT_EQ(error_of([&] { SchemaUpgrade::ensure_schema_upgrades_table_exists(tx); }),
              "Table schema_upgrades does not exist. Initialize the database first with: jixadm setup init-db");

    // Creates the tracking table itself, then runs every version.
    jix::schema_upgrade::create_or_upgrade(tx);
    tx.commit();

    // A separate transaction after commit, so the checks read committed state.
    Tx check(db.conn());
    EXPECT_NO_THROW(SchemaUpgrade::ensure_schema_upgrades_table_exists(check));
    EXPECT_EQ(SchemaUpgrade::get_database_version(check), LATEST);
    const auto rows = check.query(
        "SELECT upgrade_version, description, start_tstamp, end_tstamp FROM schema_upgrades ORDER BY upgrade_version");
    // Exactly one tracking row per version, with no duplicates or extras.
    ASSERT_EQ(rows.size(), LATEST);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].get_u64(0), i + 1);
        EXPECT_EQ(rows[i].get_string(1), SchemaUpgrade::get_description(i + 1));
        // ASSERT stops the loop before the next line dereferences a missing end time.
        ASSERT_TRUE(rows[i].get_i64(3).has_value()) << "version " << i + 1;
        // Each version's start time is no later than its end time.
        EXPECT_LE(*rows[i].get_i64(2), *rows[i].get_i64(3));
    }

    // Sorted like the result of table_names, so the list must stay in byte order when tables are
    // added.
    const std::vector<std::string> expected{
        "access_tokens",
        "cluster_container_configs",
        "cluster_notes",
        "cluster_reboot_schedules",
        "clusters",
        "clusters_default_web_access",
        "container_registries",
        "dashboard_tiles",
        "dashboards",
        "desktop_config",
        "entities",
        "entity_log_handling",
        "instance_assets",
        "lock_rows",
        "log_files",
        "log_segments",
        "metric_accumulators",
        "node_disks",
        "node_interfaces",
        "node_metrics",
        "node_networks",
        "node_specs",
        "node_stats",
        "nodes",
        "placement_tags",
        "process_locks",
        "profiles",
        "profiles2clusters",
        "project_metric_policy",
        "projects",
        "schema_upgrades",
        "settings",
        "unit_env_variables",
        "unit_version_cmds",
        "unit_version_containers",
        "unit_version_ports",
        "unit_version_vm",
        "unit_versions",
        "unit_web_access",
        "units",
        "units2workloads",
        "users",
        "users2projects",
        "version_tag_change_schedule",
        "version_tags",
        "workloads",
        "workloads2profiles",
    };
    EXPECT_EQ(table_names(check), expected);
}

TEST(SchemaUpgradeDb, RunningTheWholeListAndEveryBodyAgainChangesNothing) {
    UpgradeScratchDatabase db;
    {
        Tx tx(db.conn());
        jix::schema_upgrade::create_or_upgrade(tx);
        tx.commit();
    }
    Tx tx(db.conn());
    // Snapshot taken after a committed full upgrade, as the baseline for the reruns.
    const auto before = schema_snapshot(tx);

    // A second full run must find every version finished.
    jix::schema_upgrade::create_or_upgrade(tx);
    apply_versions(tx, 1, LATEST);  // every version finished: only the lookups run
    // The bodies themselves, as after an operator removed their rows: every guard finds its change in place.
    for (const auto body :
         {jix::schema_upgrade::upgrade_v1, jix::schema_upgrade::upgrade_v2, jix::schema_upgrade::upgrade_v3,
          jix::schema_upgrade::upgrade_v4, jix::schema_upgrade::upgrade_v5, jix::schema_upgrade::upgrade_v6,
          jix::schema_upgrade::upgrade_v7, jix::schema_upgrade::upgrade_v8, jix::schema_upgrade::upgrade_v9,
          jix::schema_upgrade::upgrade_v10, jix::schema_upgrade::upgrade_v11, jix::schema_upgrade::upgrade_v12,
          jix::schema_upgrade::upgrade_v13, jix::schema_upgrade::upgrade_v14, jix::schema_upgrade::upgrade_v15,
          jix::schema_upgrade::upgrade_v16, jix::schema_upgrade::upgrade_v17, jix::schema_upgrade::upgrade_v18}) {
        // Each body runs without a tracking row, so staying idempotent depends entirely on the
        // body's own existence checks.
        body(tx);
    }
    // Support tables are ensured again as well; they must not be recreated or altered.
    jix::schema_upgrade::ensure_support_tables(tx);

    // The snapshot includes the tracking rows, so this also proves that no row was added or
    // rewritten.
    EXPECT_EQ(schema_snapshot(tx), before);
}

TEST(SchemaUpgradeDb, PartlyUpgradedDatabaseGetsTheRestAndItsDataFixes) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    // Only version 1 first, so the rows below are written in the oldest table shapes.
    SchemaUpgrade::init_table(tx);
    apply_versions(tx, 1, 1);
    // Rows that exist before the columns that later versions add or redefine.
    tx.exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES ('e', 'e.test', 0, 'u-e')");
    const auto entity_id = tx.last_insert_id();
    tx.exec("INSERT INTO projects (project_name, project_uuid, entity_id) VALUES ('p', 'u-p', ?)", entity_id);
    const auto project_id = tx.last_insert_id();
    // c1 stores the placeholder '0' as its address while c2 stores a real one, so the later
    // conversion can be seen to touch only the placeholder.
    tx.exec(
        "INSERT INTO clusters (cluster_uuid, cluster_name, project_id, cluster_descr, cluster_tz, velmorfs_config, "
        "cluster_ip, warning_nodes, critical_nodes, normal_nodes, last_updated) "
        "VALUES ('u-c1', 'c1', ?, '', 'UTC', 0, '0', 0, 0, 0, 0), ('u-c2', 'c2', ?, '', 'UTC', 0, '10.1.2.3', 0, 0, 0, "
        "0)",
        project_id, project_id);
    const auto cluster_id = tx.last_insert_id();
    // A schedule in the old shape with active = 1. After the upgrade, active is gone and the row
    // reads schedule_mode 2.
    tx.exec(
        "INSERT INTO cluster_reboot_schedules (cluster_id, minutes_after_midnight, anchor, days_after_anchor, active) "
        "VALUES (?, 60, 0, 7, 1)",
        cluster_id);
    tx.exec(
        "INSERT INTO nodes (node_uuid, cluster_id, node_name, frontend_ips, backend_ips, node_index, node_descr, "
        "is_storage_server) VALUES ('u-n', ?, 'n', '', '', 0, '', 0)",
        cluster_id);
    // Versions 2 to 5 run individually, so create_or_upgrade must pick up from 6 rather than start
    // over.
    apply_versions(tx, 2, 5);
    EXPECT_EQ(SchemaUpgrade::get_database_version(tx), 5u);

    jix::schema_upgrade::create_or_upgrade(tx);
    tx.commit();

    Tx check(db.conn());
    EXPECT_EQ(SchemaUpgrade::get_database_version(check), LATEST);
    // Columns added to existing project rows take 0 for every default.
    EXPECT_EQ(dump(check,
                   "SELECT lmp_enabled_default, crs_default_minutes_after_midnight, crs_default_anchor, "
                   "crs_default_days_after_anchor FROM projects"),
              std::vector<std::string>{"0 | 0 | 0 | 0 | "});
    // c1's '0' turned into NULL while c2's address was kept; the columns added later hold 0 or
    // NULL.
    EXPECT_EQ(dump(check,
                   "SELECT cluster_name, cluster_ip, last_seen_tstamp, shared_storage_type, nfs_options, nfs_server, "
                   "lmp_enabled_override FROM clusters ORDER BY cluster_name"),
              (std::vector<std::string>{"'c1' | NULL | 0 | 0 | 0 | NULL | NULL | ",
                                        "'c2' | '10.1.2.3' | 0 | 0 | 0 | NULL | NULL | "}));
    EXPECT_EQ(dump(check, "SELECT schedule_mode FROM cluster_reboot_schedules"), std::vector<std::string>{"2 | "});
    EXPECT_EQ(dump(check, "SELECT placement_tag_mask, last_seen_tstamp FROM nodes"),
              std::vector<std::string>{"0 | 0 | "});
    // The old active flags are removed from both tables, not left beside their replacements.
    EXPECT_FALSE(SchemaUpgrade::column_exists(check, "cluster_reboot_schedules", "active"));
    EXPECT_FALSE(SchemaUpgrade::column_exists(check, "projects", "crs_default_active"));
}

TEST(SchemaUpgradeDb, ClusterIpAlreadyNullableKeepsItsZeroValues) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    SchemaUpgrade::init_table(tx);
    apply_versions(tx, 1, 1);
    tx.exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES ('e', 'e.test', 0, 'u-e')");
    tx.exec("INSERT INTO projects (project_name, project_uuid, entity_id) VALUES ('p', 'u-p', ?)", tx.last_insert_id());
    tx.exec(
        "INSERT INTO clusters (cluster_uuid, cluster_name, project_id, cluster_descr, cluster_tz, velmorfs_config, "
        "cluster_ip, warning_nodes, critical_nodes, normal_nodes, last_updated) "
        "VALUES ('u-c', 'c', ?, '', 'UTC', 0, '0', 0, 0, 0, 0)",
        tx.last_insert_id());
    // Stops just before version 8 so that its precondition can be changed by hand.
    apply_versions(tx, 2, 7);
    // Makes the column nullable ahead of version 8, the state in which version 8 must leave values
    // alone.
    tx.exec_drop("ALTER TABLE clusters MODIFY COLUMN cluster_ip VARCHAR(64) NULL");

    SchemaUpgrade::execute_upgrade(tx, 8, SchemaUpgrade::get_description(8));

    // The '0' survives, so version 8's conversion of '0' to NULL does not run on an
    // already-nullable column.
    EXPECT_EQ(dump(tx, "SELECT cluster_ip FROM clusters"), std::vector<std::string>{"'0' | "});
    // Version 8 is still recorded as finished even though it changed nothing.
    EXPECT_EQ(SchemaUpgrade::get_database_version(tx), 8u);
}

TEST(SchemaUpgradeDb, DuplicateEmailsStopVersionSevenAtItsFirstStep) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    SchemaUpgrade::init_table(tx);
    apply_versions(tx, 1, 1);
    tx.exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES ('e', 'e.test', 0, 'u-e')");
    const auto entity_id = tx.last_insert_id();
    tx.exec("INSERT INTO projects (project_name, project_uuid, entity_id) VALUES ('p', 'u-p', ?)", entity_id);
    const auto project_id = tx.last_insert_id();
    // Two users share one address, which is allowed until version 7 adds the unique email
    // constraint.
    for (int i = 0; i < 2; ++i) {
        tx.exec(
            "INSERT INTO users (email, passwd, default_project_id, entity_id, is_admin) VALUES ('a@e.test', 'x', ?, "
            "?, 0)",
            project_id, entity_id);
    }
    apply_versions(tx, 2, 6);

    ::testing::internal::CaptureStdout();
    // The failure detail is printed to stdout, so stdout is captured around the call.
    const auto error = error_of([&] { SchemaUpgrade::execute_upgrade(tx, 7, SchemaUpgrade::get_description(7)); });
    const auto printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(error, "Failed to execute SQL statement");
    // The printed text must begin with this prefix; rfind from position 0 tests only the start.
    EXPECT_EQ(printed.rfind("Could not exec_drop: ", 0), 0u) << printed;
    // The failing statement's full text appears under "SQL:".
    EXPECT_NE(printed.find("\nSQL:\n ALTER TABLE users ADD CONSTRAINT email UNIQUE (email)\n"), std::string::npos)
        << printed;
    // The domain constraint, which the latest schema has, is absent, so version 7 stopped before
    // reaching it.
    EXPECT_FALSE(SchemaUpgrade::constraint_exists(tx, "entities", "domain"));
    // The start row stays without an end time, which later runs treat as an unfinished upgrade.
    EXPECT_EQ(dump(tx, "SELECT end_tstamp FROM schema_upgrades WHERE upgrade_version = 7"),
              std::vector<std::string>{"NULL | "});
}

TEST(SchemaUpgradeDb, UnfinishedVersionIsRefusedAndNothingIsWritten) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    SchemaUpgrade::init_table(tx);
    apply_versions(tx, 1, 8);
    // A hand-made start row for version 9 with start 1234 and no end time.
    tx.exec(
        "INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) VALUES (9, 'v9', 1234, "
        "NULL)");
    const auto before = schema_snapshot(tx);

    // The unfinished row does not count, so the current version is still 8.
    EXPECT_EQ(SchemaUpgrade::get_database_version(tx), 8u);
    // The refusal names the version and its recorded start time.
    EXPECT_EQ(error_of([&] { SchemaUpgrade::execute_upgrade(tx, 9, SchemaUpgrade::get_description(9)); }),
              unfinished_text(9, 1234));
    // create_or_upgrade refuses with the same text instead of moving past version 9.
    EXPECT_EQ(error_of([&] { jix::schema_upgrade::create_or_upgrade(tx); }), unfinished_text(9, 1234));

    // Nothing changed, tracking rows included.
    EXPECT_EQ(schema_snapshot(tx), before);
    // A table in the latest schema is still absent, so no later version ran either.
    EXPECT_FALSE(SchemaUpgrade::table_exists(tx, "entity_log_handling"));
}

TEST(SchemaUpgradeDb, CurrentVersionIsTheHighestFinishedRow) {
    struct Case {
        std::vector<std::uint64_t> finished;
        std::vector<std::uint64_t> unfinished;
        std::uint64_t expected;
    };
    // In order: empty gives 0; only an unfinished row gives 0; all 18 give 18; a lone 19 is taken
    // as is, since nothing is validated here; 1 to 5 plus 7 gives 7, the highest rather than a
    // count or a contiguous run; and an unfinished 8 is ignored.
    const std::vector<Case> cases{
        {{}, {}, 0},
        {{}, {1}, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, {}, 18},
        {{19}, {}, 19},
        {{1, 2, 3, 4, 5, 7}, {}, 7},
        {{1, 2, 3, 4, 5, 7}, {8}, 7},
    };
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    SchemaUpgrade::init_table(tx);
    for (const auto& c : cases) {
        // The cases share one database, so each starts by clearing the table.
        tx.exec("DELETE FROM schema_upgrades");
        for (const auto v : c.finished) insert_finished(tx, v);
        for (const auto v : c.unfinished) {
            // end_tstamp is omitted, so it keeps its column default and the row reads as
            // unfinished.
            tx.exec("INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp) VALUES (?, 'x', 1)", v);
        }
        EXPECT_EQ(SchemaUpgrade::get_database_version(tx), c.expected) << ::testing::PrintToString(c.finished);
    }
    // The newest case: version 19 is beyond this program.
    tx.exec("DELETE FROM schema_upgrades");
    insert_finished(tx, 19);
    // The version beyond the program is read back as 19, then refused by the compatibility check.
    const auto current = SchemaUpgrade::get_database_version(tx);
    EXPECT_NE(error_of([&] {
                  SchemaUpgrade::validate_version_compatibility(current, LATEST);
              }).find("Database is at version 19 but this code only knows about versions up to 18."),
              std::string::npos);
    // create_or_upgrade applies the same check before doing anything else.
    EXPECT_NE(error_of([&] { jix::schema_upgrade::create_or_upgrade(tx); }).find("Database is at version 19"),
              std::string::npos);
}

TEST(SchemaUpgradeDb, FinishedVersionIsSkippedWithItsTimesKept) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    SchemaUpgrade::init_table(tx);
    // Only the tracking table exists, with version 3 recorded as finished at 100 to 200.
    insert_finished(tx, 3, 100, 200);

    // A finished version is skipped entirely, and its body is not run.
    SchemaUpgrade::execute_upgrade(tx, 3, SchemaUpgrade::get_description(3));

    // The tracking row's times are also left as they were, not restamped.
    EXPECT_FALSE(SchemaUpgrade::table_exists(tx, "log_segments"));
    EXPECT_EQ(dump(tx, "SELECT upgrade_version, start_tstamp, end_tstamp FROM schema_upgrades"),
              std::vector<std::string>{"3 | 100 | 200 | "});
}

TEST(SchemaUpgradeDb, UnknownVersionFailsAfterStoringItsStartRow) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    SchemaUpgrade::init_table(tx);

    // The start row is written before the version lookup fails.
    EXPECT_EQ(error_of([&] { SchemaUpgrade::execute_upgrade(tx, 19, "future"); }), "Unknown upgrade version: 19");
    EXPECT_EQ(dump(tx, "SELECT upgrade_version, description, end_tstamp FROM schema_upgrades"),
              std::vector<std::string>{"19 | 'future' | NULL | "});
    // The failed start row has no end time, so the database version stays 0.
    EXPECT_EQ(SchemaUpgrade::get_database_version(tx), 0u);
}

TEST(SchemaUpgradeDb, StoringRefusesARecordWithoutEndTimeAndASecondStartRow) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    SchemaUpgrade::init_table(tx);
    SchemaUpgrade record;
    record.upgrade_version = 4;
    record.description = "d";
    record.start_tstamp = 50;
    // The insert assigns upgrade_id to the record itself.
    record.store_as_new(tx);
    EXPECT_NE(record.upgrade_id, 0u);

    // store updates the existing row and refuses to do so while end_tstamp is unset.
    EXPECT_EQ(error_of([&] { record.store(tx); }), "Cannot store: end_tstamp is None");
    record.end_tstamp = 60;
    record.store(tx);
    EXPECT_EQ(dump(tx, "SELECT upgrade_version, start_tstamp, end_tstamp FROM schema_upgrades"),
              std::vector<std::string>{"4 | 50 | 60 | "});

    // The copy carries the same upgrade_id and version, and inserting it as new must fail.
    SchemaUpgrade again = record;
    ::testing::internal::CaptureStdout();
    const auto error = error_of([&] { again.store_as_new(tx); });
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "DB Error: Failed to insert new upgrade record.");
    // The server's error is printed after this prefix; the caller sees only the generic message.
    EXPECT_EQ(printed.rfind("Could not SchemaUpgrade::store_as_new, failed to insert record: ", 0), 0u) << printed;
}

TEST(SchemaUpgradeDb, InitTableKeepsAnExistingTableAndItsRows) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    // A new scratch database holds no tables at all.
    EXPECT_FALSE(SchemaUpgrade::table_exists(tx, "schema_upgrades"));
    SchemaUpgrade::init_table(tx);
    insert_finished(tx, 1);

    // A second init_table keeps the existing table and its finished row.
    SchemaUpgrade::init_table(tx);

    EXPECT_EQ(SchemaUpgrade::get_database_version(tx), 1u);
}

TEST(SchemaUpgradeDb, GuardsSeeOnlyTheConnectionsOwnDatabase) {
    // A table that exists only in the process's fresh database, next door on the same server.
    {
        // Connects to the process's fresh database, not a scratch one. The scope closes that
        // connection.
        auto fixture = Connection::connect(jix::testing::test_db_options());
        fixture.exec_text("CREATE TABLE IF NOT EXISTS only_next_door (id INT NOT NULL, note VARCHAR(8) NULL)");
    }
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    // A local table with a primary key and a named unique index, for the positive checks.
    tx.exec_drop("CREATE TABLE here (id INT NOT NULL PRIMARY KEY, note VARCHAR(8) NULL, UNIQUE KEY uniq_note (note))");

    // Each guard is scoped to the connection's own database, so the neighbour's table stays
    // invisible even though the server has it.
    EXPECT_FALSE(SchemaUpgrade::table_exists(tx, "only_next_door"));
    EXPECT_FALSE(SchemaUpgrade::column_exists(tx, "only_next_door", "id"));
    EXPECT_FALSE(SchemaUpgrade::column_is_nullable(tx, "only_next_door", "note"));
    EXPECT_TRUE(SchemaUpgrade::table_exists(tx, "here"));
    EXPECT_TRUE(SchemaUpgrade::column_exists(tx, "here", "note"));
    EXPECT_FALSE(SchemaUpgrade::column_exists(tx, "here", "missing"));
    EXPECT_TRUE(SchemaUpgrade::column_is_nullable(tx, "here", "note"));
    EXPECT_FALSE(SchemaUpgrade::column_is_nullable(tx, "here", "id"));       // "NO"
    EXPECT_FALSE(SchemaUpgrade::column_is_nullable(tx, "here", "missing"));  // no row
    EXPECT_TRUE(SchemaUpgrade::index_exists(tx, "here", "uniq_note"));
    EXPECT_FALSE(SchemaUpgrade::index_exists(tx, "here", "idx_none"));
    // The server names a primary key constraint PRIMARY.
    EXPECT_TRUE(SchemaUpgrade::constraint_exists(tx, "here", "PRIMARY"));
    EXPECT_FALSE(SchemaUpgrade::constraint_exists(tx, "here", "none"));
}

TEST(SchemaUpgradeDb, FailedStatementIsPrintedWithItsText) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    ::testing::internal::CaptureStdout();
    // The ALTER targets a table that does not exist, so the server refuses it.
    const auto error = error_of([&] { SchemaUpgrade::exec_drop(tx, "ALTER TABLE missing ADD COLUMN x INT"); });
    const auto printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(error, "Failed to execute SQL statement");
    EXPECT_EQ(printed.rfind("Could not exec_drop: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("missing"), std::string::npos) << printed;
    // The output ends with the statement text, indented one space under "SQL:", and a final
    // newline.
    EXPECT_TRUE(printed.ends_with("\nSQL:\n ALTER TABLE missing ADD COLUMN x INT\n")) << printed;
}

TEST(SchemaUpgradeDb, LatestSchemaHasTheColumnsLaterCodeReliesOn) {
    UpgradeScratchDatabase db;
    Tx tx(db.conn());
    jix::schema_upgrade::create_or_upgrade(tx);

    struct Column {
        const char* table;
        const char* column;
        const char* type;  // as the server reports it; nullptr: the column must not exist
        bool nullable;
    };
    // Display widths and "unsigned" are part of the compared text, so these strings follow the
    // server's formatting exactly.
    const std::vector<Column> columns{
        {"node_specs", "cpu_max_frequency_mhz", "bigint(20)", true},
        {"node_specs", "cpu_mhz", nullptr, false},
        {"node_specs", "node_specs_id", "int(11)", false},
        {"log_segments", "segment_data", "longblob", false},
        {"clusters", "cluster_ip", "varchar(64)", true},
        {"clusters", "lmp_enabled_override", "tinyint(1)", true},
        {"clusters", "last_seen_tstamp", "bigint(20)", false},
        {"clusters", "nfs_server", "varchar(255)", true},
        {"nodes", "placement_tag_mask", "int(11)", false},
        {"nodes", "last_seen_tstamp", "bigint(20)", false},
        {"units", "required_placement_tags", "int(11)", false},
        {"units", "desired_placement_tags", "int(11)", false},
        {"projects", "lmp_enabled_default", "tinyint(1)", false},
        {"projects", "crs_default_anchor", "int(11)", false},
        {"projects", "crs_default_active", nullptr, false},
        {"workloads", "lmp_priority", "bigint(20)", true},
        {"workloads", "lmp_url", "varchar(512)", true},
        {"users", "login_landing_project_id", "int(11)", true},
        {"users", "session_token", "varchar(128)", true},
        {"access_tokens", "token", "char(128)", false},
        {"cluster_reboot_schedules", "schedule_mode", "int(11)", false},
        {"cluster_reboot_schedules", "active", nullptr, false},
        {"instance_assets", "id", "tinyint(11)", false},
        {"version_tags", "bit_value", "bigint(20)", false},
        {"placement_tags", "bit_value", "int(11)", false},
        {"metric_accumulators", "tG", "bigint(20)", false},
        {"process_locks", "process_name", "varchar(32)", false},
        {"process_locks", "curnode", "int(11)", false},
        {"process_locks", "last_seen_tstamp", "bigint(20)", false},
        {"settings", "k", "varchar(255)", false},
        {"settings", "v", "text", false},
        {"desktop_config", "workload_id", "int(11)", false},
        {"desktop_config", "username", "text", false},
        {"desktop_config", "cpu", "tinyint(3) unsigned", false},
        {"desktop_config", "memory_gb", "smallint(5) unsigned", false},
        {"lock_rows", "lock_kind", "int(10) unsigned", false},
        {"lock_rows", "lock_id", "bigint(20) unsigned", false},
        {"lock_rows", "writes", "bigint(20) unsigned", false},
    };
    for (const auto& c : columns) {
        // Labels any failure in this iteration with its table and column.
        SCOPED_TRACE(fmt::format("{}.{}", c.table, c.column));
        const auto row = tx.query_first(
            "SELECT column_type, is_nullable FROM information_schema.columns WHERE table_schema = DATABASE() AND "
            "table_name = ? AND column_name = ?",
            c.table, c.column);
        // A null type means the column must be absent, so the existence check suffices.
        if (c.type == nullptr) {
            EXPECT_FALSE(row.has_value());
            continue;
        }
        // ASSERT ends the test before a missing row would be dereferenced.
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->get_string(0), c.type);
        EXPECT_EQ(row->get_string(1), c.nullable ? "YES" : "NO");
    }

    EXPECT_TRUE(SchemaUpgrade::constraint_exists(tx, "users", "email"));
    EXPECT_TRUE(SchemaUpgrade::constraint_exists(tx, "entities", "domain"));
    EXPECT_TRUE(SchemaUpgrade::index_exists(tx, "node_metrics", "idx_node_time"));
    EXPECT_TRUE(SchemaUpgrade::index_exists(tx, "metric_accumulators", "idx_node_metric"));
    EXPECT_TRUE(SchemaUpgrade::index_exists(tx, "dashboard_tiles", "uniq_dashboard_sort"));
    EXPECT_TRUE(SchemaUpgrade::index_exists(tx, "users", "idx_session_token"));
    EXPECT_TRUE(SchemaUpgrade::index_exists(tx, "access_tokens", "idx_token"));
    // Both token columns use a binary collation, so comparisons are exact byte matches.
    EXPECT_TRUE(SchemaUpgrade::column_has_collation(tx, "users", "session_token", "utf8mb4_bin"));
    EXPECT_TRUE(SchemaUpgrade::column_has_collation(tx, "access_tokens", "token", "utf8mb4_bin"));

    // The keys at work: one e-mail address per user, one desktop configuration per workload, and no desktop
    // configuration for a workload that does not exist.
    tx.exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES ('e', 'e.test', 0, 'u-e')");
    const auto entity_id = tx.last_insert_id();
    tx.exec(
        "INSERT INTO projects (project_name, project_uuid, entity_id, lmp_enabled_default, "
        "crs_default_minutes_after_midnight, crs_default_anchor, crs_default_days_after_anchor) "
        "VALUES ('p', 'u-p', ?, 0, 0, 0, 0)",
        entity_id);
    const auto project_id = tx.last_insert_id();
    // Every call inserts the same e-mail address, so only the first can succeed.
    const auto add_user = [&] {
        tx.exec(
            "INSERT INTO users (email, passwd, default_project_id, entity_id, is_admin) VALUES ('a@e.test', 'x', "
            "?, ?, 0)",
            project_id, entity_id);
    };
    add_user();
    // The second insert must throw a DbError carrying the duplicate-entry code. If it returns
    // instead, the test fails.
    try {
        add_user();
        ADD_FAILURE() << "a second user with the same e-mail address was stored";
    } catch (const jix::db::DbError& e) {
        EXPECT_EQ(e.code(), jix::db::ER_DUP_ENTRY_CODE);
    }
    tx.exec(
        "INSERT INTO workloads (project_id, workload_name, workload_descr, workload_uuid, workload_type) "
        "VALUES (?, 'w', '', 'u-w', 0)",
        project_id);
    const auto workload_id = tx.last_insert_id();
    // ON DUPLICATE KEY UPDATE turns a second insert for the same workload_id into an update of the
    // existing row.
    const auto upsert = [&](std::uint64_t id, const char* username) {
        tx.exec(
            "INSERT INTO desktop_config (workload_id, username, vm_image, cpu, memory_gb) VALUES (?, ?, ?, ?, ?) "
            "ON DUPLICATE KEY UPDATE username = VALUES(username), vm_image = VALUES(vm_image), cpu = "
            "VALUES(cpu), memory_gb = VALUES(memory_gb)",
            id, username, "img", 8, 64);
    };
    upsert(workload_id, "first");
    upsert(workload_id, "second");
    // One row holding the second username shows that the key is on workload_id.
    EXPECT_EQ(dump(tx, "SELECT username, cpu, memory_gb FROM desktop_config"),
              std::vector<std::string>{"'second' | 8 | 64 | "});
    // workload_id + 1000 is assumed to match no workload row.
    EXPECT_THROW(upsert(workload_id + 1000, "nobody"), jix::db::DbError);
}

}  // namespace
