/*
 * Checks the User record's reads and writes on users made by TenancyTest. get_by_user_id returns
 * the whole row, and for an unknown id it throws and logs. The stored admin flag is read in two
 * ways that differ on values other than 0 and 1. The project setters throw short messages while
 * the log holds the statement error in full.
 */
#include "jixshared/records/user.hpp"

#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using UserTest = TenancyTest;

TEST_F(UserTest, ReadsTheUserById) {
    const auto entity = add_entity("acme");
    const auto home = add_project(entity, "Home");
    const auto id = add_user(entity, home.project_id);

    // add_user gives an email at the entity's domain, no session token, the passed project as
    // default, no admin flag and no landing project.
    const auto user = User::get_by_user_id(tx(), id);
    EXPECT_EQ(user.user_id, id);
    EXPECT_THAT(user.email, ::testing::EndsWith("@" + entity.domain));
    EXPECT_EQ(user.session_token, std::nullopt);
    EXPECT_EQ(user.default_project_id, home.project_id);
    EXPECT_EQ(user.entity_id, entity.entity_id);
    EXPECT_FALSE(user.is_admin);
    EXPECT_EQ(user.login_landing_project_id, std::nullopt);
}

TEST_F(UserTest, UnknownUserIsLoggedAndRefused) {
    // An unknown id throws "User not found" and logs the id.
    EXPECT_EQ(error_of([&] { User::get_by_user_id(tx(), 999999); }), "User not found");
    expect_one_log_line("jixshared::user::User::get_by_user_id",
                        "Could not User::get_by_user_id, unknown user_id: 999999");
}

TEST_F(UserTest, AdminFlagRules) {
    const auto entity = add_entity("acme");
    const auto home = add_project(entity, "Home").project_id;
    // The record's flag and ensure_admin want exactly 1; get_is_admin_by_user_id takes any non-zero value.
    struct Case {
        int stored;
        bool record;
        bool is_admin_lookup;
    };
    // A stored 2 shows the split: the record reads it as not admin, while get_is_admin_by_user_id
    // reads it as admin.
    for (const Case c : {Case{0, false, false}, Case{1, true, true}, Case{2, false, true}}) {
        const auto id = add_user(entity, home, c.stored);
        EXPECT_EQ(User::get_by_user_id(tx(), id).is_admin, c.record) << c.stored;
        EXPECT_EQ(User::get_is_admin_by_user_id(tx(), id), c.is_admin_lookup) << c.stored;
    }
    // An unknown user is not admin, and the lookup writes no log line.
    EXPECT_FALSE(User::get_is_admin_by_user_id(tx(), 999999));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(UserTest, EnsureAdminPassesAnAdminAndLogsAnyoneElse) {
    const auto entity = add_entity("acme");
    const auto home = add_project(entity, "Home").project_id;
    // An admin passes ensure_admin without a log line.
    User::ensure_admin(tx(), add_user(entity, home, 1), "create_user");
    EXPECT_TRUE(log_lines().empty());

    const auto plain = add_user(entity, home, 0);
    // A non-admin makes ensure_admin throw "Unauthorized", and the log names the action and the
    // user id.
    EXPECT_EQ(error_of([&] { User::ensure_admin(tx(), plain, "create_user"); }), "Unauthorized");
    expect_one_log_line("jixshared::user::User::ensure_admin",
                        fmt::format("create_user: unauthorized attempt (user_id={})", plain));
}

TEST_F(UserTest, DefaultAndLandingProjects) {
    const auto entity = add_entity("acme");
    const auto home = add_project(entity, "Home").project_id;
    const auto other = add_project(entity, "Other").project_id;
    const auto id = add_user(entity, home);

    // Both setters write the user's row, and the reload shows the other project in both fields.
    User::set_default_project_by_user_id(tx(), id, other);
    User::set_login_landing_project_id_by_user_id(tx(), id, other);
    auto user = User::get_by_user_id(tx(), id);
    EXPECT_EQ(user.default_project_id, other);
    EXPECT_EQ(user.login_landing_project_id, other);

    // Without a project the landing project is cleared to NULL.
    User::set_login_landing_project_id_by_user_id(tx(), id, std::nullopt);
    // The column itself is read, not the record, to show it holds NULL.
    EXPECT_TRUE(tx().query_first("SELECT login_landing_project_id FROM users WHERE user_id=?", id)->is_null(0));
}

TEST_F(UserTest, ProjectChangesThatTheDatabaseRefusesAreLoggedAndReportedShort) {
    const auto entity = add_entity("acme");
    const auto id = add_user(entity, add_project(entity, "Home").project_id);

    // 999999 names no project, so both writes are refused. Each throws its own short message, and
    // the log line carries the statement error.
    EXPECT_EQ(error_of([&] { User::set_default_project_by_user_id(tx(), id, 999999); }),
              "Failed to set default project for user");
    EXPECT_EQ(error_of([&] { User::set_login_landing_project_id_by_user_id(tx(), id, 999999); }),
              "Failed to set login project for user");
    ASSERT_EQ(log_lines().size(), 2u);
    EXPECT_THAT(log_lines()[0], ::testing::HasSubstr("Could not User::set_default_project_by_user_id, unable to "
                                                     "execute statement: ERROR 1452"));
    EXPECT_THAT(log_lines()[1], ::testing::HasSubstr("Could not User::set_login_landing_project_id_by_user_id, unable "
                                                     "to execute statement: ERROR 1452"));
}

}  // namespace
}  // namespace jix::testing
