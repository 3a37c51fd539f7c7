// setup init-dev-db of the real jixadm binary on this process's empty test database: the schema, the seeded rows,
// the printed report, and the refusal of a database that has a schema already.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/schema_upgrade.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::HasSubstr;

// The positional arguments are the entity, its domain, the project, the user's email and a
// password with a space in it. Flags such as "-A" or "-d" go after them.
RunResult init_dev_db(const std::string& cfg, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        "-c", cfg, "setup", "init-dev-db", "Acme", "acme.example", "Main", "admin@acme.example", "s3cret pw"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_jixadm(args);
}

// Reads through its own lease from the test pool, so it sees only what jixadm committed. The
// transaction is never committed, since it only reads.
std::vector<db::Row> rows(const std::string& sql) {
    auto lease = test_pool()->acquire();
    db::Tx tx(*lease);
    return tx.query(sql);
}

TEST(JixadmInitDevDb, CreatesTheSchemaAndSeedsTheFirstTenant) {
    AdminTempDir dir;
    const auto cfg = write_test_cfg(dir.file("jix.cfg"));
    // "-A" is what makes the seeded user an admin; the test with no "-A" below expects is_admin 0.
    const auto r = init_dev_db(cfg, {"-A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto entity = rows("SELECT entity_uuid, entity_name, domain, auth_method FROM entities");
    ASSERT_EQ(entity.size(), 1u);
    const auto project = rows(
        "SELECT project_uuid, project_name, project_descr, project_color, lmp_enabled_default, "
        "crs_default_minutes_after_midnight, crs_default_anchor, crs_default_days_after_anchor FROM projects");
    ASSERT_EQ(project.size(), 1u);
    // The UUIDs are generated during the run, so they are read back to build the expected report.
    const std::string entity_uuid = *entity[0].get_string(0);
    const std::string project_uuid = *project[0].get_string(0);

    // Schema creation reports reaching version 18 before any row is seeded. The reboot schedule
    // line says "skipping", because the schedule is already there by then.
    EXPECT_EQ(r.out,
              "Initializing database schema...\n"
              "Creating schema_upgrades tracking table...\n"
              "Successfully applied all upgrade version(s).\n"
              "Database schema is now at version 18.\n"
              "Schema Created\n"
              "Creating entity 'Acme' with domain 'acme.example'\n"
              "Creating project 'Main' for entity 'Acme'\n"
              "Creating user 'admin@acme.example'\n"
              "Creating initial PRODUCTION version tag...\n"
              "Project reboot schedule already initialized, skipping...\n"
              "Creating initial project metrics policy...\n"
              "Creating initial entity metrics/logs retention...\n"
              "Setup was successful\n"
              "Entity " +
                  entity_uuid +
                  "\n"
                  "  Name   : Acme\n"
                  "  Domain : acme.example\n"
                  "Project " +
                  project_uuid +
                  "\n"
                  "  Name        : Main\n"
                  "  Description : \n"
                  "User\n"
                  "  Email : admin@acme.example\n"
                  "Initial Data Added\n"
                  "Database seeded with initial data (development mode, no cluster setup).\n");

    EXPECT_EQ(entity[0].get_u64(3), 0u);
    // With no "-d" the description is NULL, yet the report prints it as empty.
    EXPECT_EQ(project[0].get_string(2), std::nullopt);
    EXPECT_EQ(project[0].get_string(3), "#9E9E9E");
    EXPECT_EQ(project[0].get_u64(4), 0u);
    EXPECT_EQ(project[0].get_u64(5), 0u);
    EXPECT_EQ(project[0].get_u64(6), 0u);
    EXPECT_EQ(project[0].get_u64(7), 0u);

    const auto user = rows("SELECT email, passwd, session_token, is_admin, user_id, default_project_id FROM users");
    ASSERT_EQ(user.size(), 1u);
    // The stored password is passwd::sha256 of the given text, not the text itself.
    EXPECT_EQ(user[0].get_string(1), passwd::sha256("s3cret pw"));
    // The user has no session until a login.
    EXPECT_TRUE(user[0].is_null(2));
    EXPECT_EQ(user[0].get_i64(3), 1);
    EXPECT_EQ(rows("SELECT user_id, project_id FROM users2projects").size(), 1u);

    const auto tags = rows("SELECT bit_value, version_tag_name FROM version_tags");
    ASSERT_EQ(tags.size(), 1u);
    // The seeded PRODUCTION tag has bit value 1.
    EXPECT_EQ(tags[0].get_u64(0), 1u);
    EXPECT_EQ(tags[0].get_string(1), "PRODUCTION");
    const auto placement = rows("SELECT bit_value, placement_tag_name FROM placement_tags ORDER BY bit_value");
    // Ordered by bit value, the three placement tags come in this order.
    ASSERT_EQ(placement.size(), 3u);
    EXPECT_EQ(placement[0].get_string(1), "GPU");
    EXPECT_EQ(placement[1].get_string(1), "WAN");
    EXPECT_EQ(placement[2].get_string(1), "UPS");

    const auto policy = rows(
        "SELECT cpu_warning_pct, cpu_critical_pct, net_critical_pct, net_warning_duration_sec, "
        "net_critical_recovery_sec FROM project_metric_policy");
    ASSERT_EQ(policy.size(), 1u);
    // These are the default thresholds of the seeded metrics policy, as given by the program.
    EXPECT_EQ(policy[0].get_f64(0), 60.0);
    EXPECT_EQ(policy[0].get_f64(1), 80.0);
    EXPECT_EQ(policy[0].get_f64(2), 80.0);
    EXPECT_EQ(policy[0].get_i64(3), 60);
    EXPECT_EQ(policy[0].get_i64(4), 300);
    const auto retention = rows(
        "SELECT phase1_days, phase2_days, delete_logs_after_days, delete_metrics_after_days FROM "
        "entity_log_handling");
    ASSERT_EQ(retention.size(), 1u);
    // These are the default retention periods of the seeded entity, in days.
    EXPECT_EQ(retention[0].get_i64(0), 8);
    EXPECT_EQ(retention[0].get_i64(1), 35);
    EXPECT_EQ(retention[0].get_i64(2), 400);
    EXPECT_EQ(retention[0].get_i64(3), 400);

    // The tables outside the numbered versions come with the schema.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM settings").size(), 1u);
    // COUNT(*) always returns one row, so this only proves the table exists.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM desktop_config").size(), 1u);
}

TEST(JixadmInitDevDb, DescriptionAndNoAdminFlagAreKept) {
    AdminTempDir dir;
    const auto cfg = write_test_cfg(dir.file("jix.cfg"));
    // "-d" sets the description. Without "-A" the user is not an admin.
    const auto r = init_dev_db(cfg, {"-d", "the first one"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  Description : the first one\n"));
    EXPECT_EQ(rows("SELECT project_descr FROM projects")[0].get_string(0), "the first one");
    EXPECT_EQ(rows("SELECT is_admin FROM users")[0].get_i64(0), 0);
}

TEST(JixadmInitDevDb, RefusesADatabaseThatHasAVersion) {
    AdminTempDir dir;
    const auto cfg = write_test_cfg(dir.file("jix.cfg"));
    ASSERT_EQ(init_dev_db(cfg).status, 0);
    // The second run stops right after its first line, before seeding anything.
    const auto again = init_dev_db(cfg);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "Initializing database schema...\n");
    EXPECT_EQ(again.err,
              "Error: Database is already at version 18. Use 'database upgrade' to apply pending upgrades instead.\n");
    // Still one entity, so the first seed was not repeated.
    EXPECT_EQ(rows("SELECT entity_id FROM entities").size(), 1u);
}

TEST(JixadmInitDevDb, RefusesADatabaseNewerThanTheProgram) {
    // The schema comes from the test helper rather than from jixadm.
    create_test_schema();
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // Records an upgrade numbered 19, one above the highest version the program knows.
        tx.exec(
            "INSERT INTO schema_upgrades (upgrade_version, description, start_tstamp, end_tstamp) VALUES (19, 'x', 1, "
            "2)");
        tx.commit();
    }
    AdminTempDir dir;
    const auto r = init_dev_db(write_test_cfg(dir.file("jix.cfg")));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: Database is at version 19 but this code only knows about versions up to 18."));
    // The refusal comes before any row is seeded.
    EXPECT_EQ(rows("SELECT entity_id FROM entities").size(), 0u);
}

TEST(JixadmInitDevDb, DatabasePasswordNeverShows) {
    AdminTempDir dir;
    const std::string secret = "Wr0ngButSecret";
    // The configuration carries a wrong database password, so both commands below fail while
    // connecting.
    const auto cfg = write_test_cfg(dir.file("jix.cfg"), secret);
    const auto seed = init_dev_db(cfg);
    EXPECT_EQ(seed.status, 1);
    EXPECT_THAT(seed.err, HasSubstr("Error: "));
    // A task command reports its failure under "Task failed: " instead of "Error: ", so both paths
    // are covered.
    const auto list = run_jixadm({"-c", cfg, "entity", "list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_THAT(list.err, HasSubstr("Task failed: "));
    // Neither output stream of either run contains the password.
    for (const auto* r : {&seed, &list}) {
        EXPECT_EQ(r->out.find(secret), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find(secret), std::string::npos) << r->err;
    }
}

}  // namespace
}  // namespace jix::testing
