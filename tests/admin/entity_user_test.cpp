// The entity and user groups of the real jixadm binary on a database with the full schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "corvane/handlers/login_handlers.hpp"
#include "jixshared/auth/auth.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each test starts from the full schema and gets its own configuration file, and every run of the
// binary is pointed at that file.
class JixadmTenancy : public ::testing::Test {
protected:
    void SetUp() override {
        create_test_schema();
        cfg_ = write_test_cfg(dir_.file("jix.cfg"));
    }

    RunResult jixadm(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", cfg_});
        return run_jixadm(args);
    }

    // Runs a query with a single parameter in a transaction leased from the test pool and returns
    // its rows. Only reads go through here.
    std::vector<db::Row> rows(const std::string& sql, const std::string& param) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        return tx.query(sql, param);
    }

    // Creates an entity through the command; returns (entity uuid, project uuid).
    std::pair<std::string, std::string> create_entity(const std::string& name, const std::string& domain) {
        // EXPECT rather than ASSERT, because the helper returns a value. A failed creation then
        // surfaces as an exception from at(0).
        const auto r = jixadm({"entity", "create", name, domain});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto entity = rows("SELECT entity_uuid FROM entities WHERE domain=?", domain);
        const auto project = rows(
            "SELECT p.project_uuid FROM projects p, entities e WHERE p.entity_id=e.entity_id AND e.domain=?", domain);
        return {*entity.at(0).get_string(0), *project.at(0).get_string(0)};
    }

    AdminTempDir dir_;
    std::string cfg_;
};

TEST_F(JixadmTenancy, EntityCreateMakesEntityAndDefaultProject) {
    // -d sets the description of the default project. That project is named "Default <entity
    // name>" and gets the color #9E9E9E.
    const auto r = jixadm({"entity", "create", "Acme", "acme.example", "-d", "first"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto entity = rows("SELECT entity_id, entity_uuid FROM entities WHERE domain=?", "acme.example");
    ASSERT_EQ(entity.size(), 1u);
    const auto project = rows(
        "SELECT project_id, project_uuid, project_name, project_descr, project_color FROM projects WHERE entity_id=?",
        std::to_string(*entity[0].get_u64(0)));
    ASSERT_EQ(project.size(), 1u);
    EXPECT_EQ(r.out,
              "New Entity: Acme\n"
              "  ID    " +
                  std::to_string(*entity[0].get_u64(0)) +
                  "\n"
                  "  UUID: " +
                  *entity[0].get_string(1) +
                  "\n"
                  "New Project: Default Acme\n"
                  "  ID    " +
                  std::to_string(*project[0].get_u64(0)) +
                  "\n"
                  "  UUID: " +
                  *project[0].get_string(1) +
                  "\n"
                  "You probably need to create at least one user next\n");
    EXPECT_EQ(project[0].get_string(3), "first");
    EXPECT_EQ(project[0].get_string(4), "#9E9E9E");
}

TEST_F(JixadmTenancy, EntityCreateWithATakenDomainLeavesNothing) {
    create_entity("Acme", "acme.example");
    // A second entity with a taken domain fails with status 1, and the SQL failure goes to stdout.
    // No row for the new name is left behind.
    const auto r = jixadm({"entity", "create", "Other", "acme.example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Task failed: Failed to store new entity\n");
    EXPECT_THAT(r.out, HasSubstr("Could not Entity::store_as_new, unable to execute statement:"));
    EXPECT_EQ(rows("SELECT entity_id FROM entities WHERE entity_name=?", "Other").size(), 0u);
}

TEST_F(JixadmTenancy, EntityListAndDetails) {
    // With no entities, list prints nothing.
    EXPECT_EQ(jixadm({"entity", "list"}).out, "");
    const auto [zeta, zeta_project] = create_entity("Zeta", "zeta.example");
    const auto [alpha, alpha_project] = create_entity("Alpha", "alpha.example");
    const auto list = jixadm({"entity", "list"});
    EXPECT_EQ(list.status, 0);
    // The list is sorted by name, not by ID: Alpha (ID 2) comes before Zeta (ID 1).
    EXPECT_EQ(list.out, "Alpha:\n  ID    2\n  UUID: " + alpha + "\nZeta:\n  ID    1\n  UUID: " + zeta + "\n");

    const auto details = jixadm({"entity", "details", zeta});
    EXPECT_EQ(details.status, 0);
    EXPECT_EQ(details.out, "Details for entity " + zeta +
                               "\n"
                               "  Entity ID          : 1\n"
                               "  Entity Name        : Zeta\n"
                               "  Domain             : zeta.example\n");
    // A malformed UUID and a well-formed unknown one both end as "Entity not found".
    for (const std::string unknown : {"not-a-uuid", "00000000-0000-4000-8000-000000000000"}) {
        const auto r = jixadm({"entity", "details", unknown});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Task failed: Entity not found\n");
    }
}

TEST_F(JixadmTenancy, GroupsWithoutSubcommandShowHelp) {
    for (const std::string group : {"entity", "user"}) {
        // Each group given alone prints its help, which lists "list", with status 1 and nothing on
        // stderr.
        const auto r = jixadm({group});
        EXPECT_EQ(r.status, 1) << group;
        EXPECT_THAT(r.out, HasSubstr("list"));
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(JixadmTenancy, UserCreateListDetailsAndPasswd) {
    const auto [entity, project] = create_entity("Acme", "acme.example");
    std::string upper = project;
    // The project UUID is passed in upper case, so the command must match UUIDs without regard to
    // case.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto create = jixadm({"user", "create", "bob@acme.example", "pw one", upper, entity});
    ASSERT_EQ(create.status, 0) << create.err << create.out;
    EXPECT_EQ(create.out,
              "New User\n"
              "  Email              : bob@acme.example\n"
              "  Default Project ID : 1\n"
              "  Entity ID          : 1\n");
    const auto stored =
        rows("SELECT user_id, passwd, is_admin, session_token FROM users WHERE email=?", "bob@acme.example");
    ASSERT_EQ(stored.size(), 1u);
    // The password is stored as an argon2id hash. The created user is an admin (1) and has no
    // session token.
    EXPECT_EQ(stored[0].get_string(1)->rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(stored[0].get_i64(2), 1);
    EXPECT_TRUE(stored[0].is_null(3));
    EXPECT_EQ(rows("SELECT project_id FROM users2projects WHERE user_id=?", "1").size(), 1u);

    // A second user with the same email is refused with the generic "Invalid request".
    const auto again = jixadm({"user", "create", "bob@acme.example", "pw", project, entity});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Task failed: Invalid request\n");

    EXPECT_EQ(jixadm({"user", "list"}).out, "bob@acme.example:\n  ID    1\n");

    const auto details = jixadm({"user", "details", "1"});
    EXPECT_EQ(details.out,
              "Details for 1\n"
              "  Email              : bob@acme.example\n"
              "  Session Token      : no\n"
              "  Default Project ID : 1\n"
              "  Entity ID          : 1\n"
              "  Is Admin           : true\n");

    const auto passwd = jixadm({"user", "passwd", "1", "pw two"});
    EXPECT_EQ(passwd.status, 0) << passwd.err;
    EXPECT_EQ(passwd.out, "Updated password for bob@acme.example\n");
    // The new password gives a different stored hash.
    EXPECT_NE(rows("SELECT passwd FROM users WHERE email=?", "bob@acme.example")[0].get_string(0),
              stored[0].get_string(1));

    const auto unknown = jixadm({"user", "details", "99"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Task failed: User not found\n");
}

// The old session token stops working with the old password; a login with the new one makes a new token.
TEST_F(JixadmTenancy, UserPasswdEndsTheUsersSessions) {
    const auto [entity, project] = create_entity("Acme", "acme.example");
    ASSERT_EQ(jixadm({"user", "create", "bob@acme.example", "pw one", project, entity}).status, 0);
    // The token is made and committed before the binary runs, so the password change sees it.
    auto lease = test_pool()->acquire();
    std::string old_token;
    {
        db::Tx tx(*lease);
        old_token = Auth::generate_and_set_session_token(tx, 1);
        tx.commit();
    }
    const auto passwd = jixadm({"user", "passwd", "1", "pw two"});
    ASSERT_EQ(passwd.status, 0) << passwd.err;

    // A new transaction, opened after the binary has finished, reads its changes.
    db::Tx tx(*lease);
    // The old token is refused, and the old password no longer authenticates.
    EXPECT_EQ(Auth::authenticate(tx, {{"_token", old_token}}).kind, AuthOutcome::Kind::TokenRejected);
    EXPECT_EQ(Auth::authenticate(tx, {{"_email", "bob@acme.example"}, {"_passwd", "pw one"}}).kind,
              AuthOutcome::Kind::CredentialsFailed);
    const auto login = Auth::authenticate(tx, {{"_email", "bob@acme.example"}, {"_passwd", "pw two"}});
    ASSERT_EQ(login.kind, AuthOutcome::Kind::Authenticated);
    // Logging in with the new password through the login handler issues a fresh token, which is
    // then accepted.
    const std::string new_token = corvane::LoginHandlers::login(tx, *login.auth, nlohmann::json::object(), nullptr)
                                      .at("token")
                                      .get<std::string>();
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(Auth::authenticate(tx, {{"_token", new_token}}).kind, AuthOutcome::Kind::Authenticated);
}

TEST_F(JixadmTenancy, UserDetailsNeverShowsTheSessionToken) {
    const auto [entity, project] = create_entity("Acme", "acme.example");
    ASSERT_EQ(jixadm({"user", "create", "bob@acme.example", "pw", project, entity}).status, 0);
    const std::string token = "TopSecretSessionToken0123456789";
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // Sets a token directly in the table and stores is_admin as 2.
        tx.exec("UPDATE users SET session_token=?, is_admin=2", token);
        tx.commit();
    }
    const auto details = jixadm({"user", "details", "1"});
    EXPECT_EQ(details.status, 0);
    // details only says whether a token exists. An is_admin of 2 shows as false, so only 1 counts
    // as admin.
    EXPECT_THAT(details.out, HasSubstr("  Session Token      : yes\n"));
    EXPECT_THAT(details.out, HasSubstr("  Is Admin           : false\n"));
    EXPECT_EQ(details.out.find(token), std::string::npos);
}

TEST_F(JixadmTenancy, UserCreateRefusals) {
    const auto [acme, acme_project] = create_entity("Acme", "acme.example");
    const auto [other, other_project] = create_entity("Other", "other.example");
    struct Case {
        std::string project;
        std::string entity;
        std::string error;
    };
    // The refusals are: an unknown project UUID, an unknown entity, and a project that belongs to
    // another entity.
    const std::vector<Case> cases{
        {"00000000-0000-4000-8000-000000000000", acme, "No project"},
        {acme_project, "no-such-entity", "Entity not found"},
        {other_project, acme, "Project does not belong to entity"},
    };
    for (const auto& c : cases) {
        const auto r = jixadm({"user", "create", "eve@acme.example", "pw", c.project, c.entity});
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.err, "Task failed: " + c.error + "\n");
    }
    // None of the refused attempts leaves a user row behind.
    EXPECT_EQ(rows("SELECT user_id FROM users WHERE email=?", "eve@acme.example").size(), 0u);
}

}  // namespace
}  // namespace jix::testing
