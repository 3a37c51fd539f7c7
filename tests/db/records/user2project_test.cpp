/*
 * Checks the User2Project link between a user and a project through store_as_new. A stored link
 * lets the project lookup by UUID and user find the project. A repeated pair and a missing project
 * both throw "Failed to assign user to project". The repeated pair also writes one log line with
 * the method's path and the statement error.
 */
#include "jixshared/records/user2project.hpp"

#include "jixshared/records/project.hpp"
#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using User2ProjectTest = TenancyTest;

TEST_F(User2ProjectTest, LinkMakesTheUserAMember) {
    const auto entity = add_entity("acme");
    const auto project = add_project(entity, "Web");
    const auto user = add_user(entity, project.project_id);
    // Once linked, get_project_by_uuid_and_user_id finds the project for this user.
    User2Project{.user_id = user, .project_id = project.project_id}.store_as_new(tx());
    EXPECT_EQ(Project::get_project_by_uuid_and_user_id(tx(), user, project.project_uuid).project_id,
              project.project_id);
}

TEST_F(User2ProjectTest, SecondLinkOfTheSamePairIsLoggedAndRefused) {
    const auto entity = add_entity("acme");
    const auto project = add_project(entity, "Web");
    const auto user = add_user(entity, project.project_id);
    const User2Project link{.user_id = user, .project_id = project.project_id};
    link.store_as_new(tx());

    // The second store of the same pair is refused and logged once.
    EXPECT_EQ(error_of([&] { link.store_as_new(tx()); }), "Failed to assign user to project");
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_THAT(log_lines()[0], ::testing::HasSubstr("@ [jixshared::user2project::User2Project::store_as_new@"));
    EXPECT_THAT(log_lines()[0],
                ::testing::HasSubstr("Could not User2Project::assign_user_to_project, unable to execute statement: "
                                     "ERROR 1062"));
}

TEST_F(User2ProjectTest, LinkToAMissingProjectIsRefused) {
    const auto entity = add_entity("acme");
    const auto user = add_user(entity, add_project(entity, "Web").project_id);
    // 999999 names no project, and the link is refused with the same message.
    EXPECT_EQ(error_of([&] { User2Project{.user_id = user, .project_id = 999999}.store_as_new(tx()); }),
              "Failed to assign user to project");
}

}  // namespace
}  // namespace jix::testing
