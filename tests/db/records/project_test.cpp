/*
 * Tests the project record: making a project in memory and storing it, lookups by UUID, id and
 * user, the entity-scoped default LMP flag, the setters and the JSON form. Lookups that find
 * nothing raise short messages; some also write a log line naming the function and the key, which
 * the tests tell apart through log_lines(). Stored values are checked both through Project calls
 * and through raw SQL on the projects table.
 */
#include "jixshared/records/project.hpp"

#include "jixshared/records/user2project.hpp"
#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using ::testing::UnorderedElementsAre;

using ProjectTest = TenancyTest;

TEST_F(ProjectTest, NewProjectIsStoredWithItsDefaults) {
    const auto entity = add_entity("acme");
    // make only builds the object: project_id stays 0 until it is stored, while the UUID is
    // already a random version-4 UUID.
    auto project = Project::make(entity, "Web", std::nullopt, std::nullopt);
    EXPECT_EQ(project.project_id, 0u);
    EXPECT_THAT(project.project_uuid, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                              "[0-9a-f]{12}"));

    // store_as_new both returns the new id and writes it into the object.
    const auto id = project.store_as_new(tx());
    EXPECT_EQ(project.project_id, id);
    const auto row = tx().query_first(
        "SELECT project_id, project_color, lmp_enabled_default, crs_default_minutes_after_midnight, "
        "crs_default_anchor, crs_default_days_after_anchor, project_descr FROM projects WHERE project_uuid=?",
        project.project_uuid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_u64(0), id);
    // With no colour given the stored colour is #9E9E9E; the numeric defaults are 0 and the
    // missing description is NULL.
    EXPECT_EQ(row->get_string(1), "#9E9E9E");
    EXPECT_EQ(row->get_i64(2), 0);
    EXPECT_EQ(row->get_i64(3), 0);
    EXPECT_EQ(row->get_i64(4), 0);
    EXPECT_EQ(row->get_i64(5), 0);
    EXPECT_TRUE(row->is_null(6));

    // The id is the insert's auto-increment value: the next project gets the next one.
    EXPECT_EQ(add_project(entity, "Next").project_id, id + 1);
}

TEST_F(ProjectTest, AGivenColourAndDescriptionAreStoredUnchanged) {
    const auto entity = add_entity("acme");
    // The third argument is the description and the fourth the colour; the colour is not checked
    // for form.
    auto project = Project::make(entity, "Web", "the shop front", "not a colour");
    project.store_as_new(tx());

    const auto read = Project::get_by_id(tx(), project.project_id);
    EXPECT_EQ(read.project_color, "not a colour");
    EXPECT_EQ(read.project_descr, "the shop front");
}

TEST_F(ProjectTest, LookupsByUuidAndIdReadTheProjectWithItsEntity) {
    const auto entity = add_entity("acme");
    auto stored = Project::make(entity, "Web", "desc", "#112233");
    stored.store_as_new(tx());
    // Set so that both reads below can show a true flag.
    Project::set_lmp_enabled_default_by_uuid(tx(), true, stored.project_uuid, entity.entity_id);

    // Both lookups return the same fields, the entity's name and UUID included.
    for (const auto& read :
         {Project::get_by_uuid(tx(), stored.project_uuid), Project::get_by_id(tx(), stored.project_id)}) {
        EXPECT_EQ(read.project_id, stored.project_id);
        EXPECT_EQ(read.project_name, "Web");
        EXPECT_EQ(read.project_uuid, stored.project_uuid);
        EXPECT_EQ(read.project_descr, "desc");
        EXPECT_EQ(read.project_color, "#112233");
        EXPECT_EQ(read.entity_id, entity.entity_id);
        EXPECT_EQ(read.entity_name, "acme");
        EXPECT_EQ(read.entity_uuid, entity.entity_uuid);
        EXPECT_TRUE(read.lmp_enabled_default);
    }
}

TEST_F(ProjectTest, LookupByUuidIsNotScopedToAnEntity) {
    const auto other = add_entity("other");
    const auto theirs = add_project(other, "Theirs");
    // A project of any entity is found by its UUID alone.
    EXPECT_EQ(Project::get_by_uuid(tx(), theirs.project_uuid).entity_id, other.entity_id);
}

TEST_F(ProjectTest, UnknownProjectIsLoggedAndRefused) {
    const std::string uuid = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(error_of([&] { Project::get_by_uuid(tx(), uuid); }), "No project");
    // The log line quotes the UUID; the raised message does not name it.
    expect_one_log_line("jixshared::project::Project::get_by_uuid", "Unknown project: \"" + uuid + "\"");
}

TEST_F(ProjectTest, UnknownProjectIdIsLoggedAndRefused) {
    EXPECT_EQ(error_of([&] { Project::get_by_id(tx(), 999999); }), "No project");
    expect_one_log_line("jixshared::project::Project::get_by_id", "Unknown project: 999999");
}

// Storing a second project with the same UUID succeeds, and the lookup then refuses rather than
// pick one.
TEST_F(ProjectTest, AUuidHeldByTwoProjectsNamesNeither) {
    const auto entity = add_entity("acme");
    auto first = add_project(entity, "One");
    auto second = Project::make(entity, "Two", std::nullopt, std::nullopt);
    second.project_uuid = first.project_uuid;
    second.store_as_new(tx());
    EXPECT_EQ(error_of([&] { Project::get_by_uuid(tx(), first.project_uuid); }), "No project");
}

TEST_F(ProjectTest, StoreFailureIsLoggedAndReportedShort) {
    const auto entity = add_entity("acme");
    // The colour column holds 16 characters; the server refuses a longer text.
    auto project = Project::make(entity, "Web", std::nullopt, std::string(17, 'x'));
    EXPECT_EQ(error_of([&] { project.store_as_new(tx()); }), "Failed to create project");
    // A failed store leaves project_id at 0.
    EXPECT_EQ(project.project_id, 0u);
    ASSERT_EQ(log_lines().size(), 1u);
    // The log line carries the function name and the server's error code.
    EXPECT_THAT(log_lines()[0], ::testing::HasSubstr("@ [jixshared::project::Project::store_as_new@"));
    EXPECT_THAT(log_lines()[0],
                ::testing::HasSubstr("Could not Project::store_as_new, unable to execute statement: ERROR 1406"));
}

TEST_F(ProjectTest, ProjectsOfAUserFollowMembership) {
    const auto entity = add_entity("acme");
    const auto a = add_project(entity, "A");
    const auto b = add_project(entity, "B");
    add_project(entity, "C");
    // add_user takes a default project, here A for both users.
    const auto user = add_user(entity, a.project_id);
    const auto loner = add_user(entity, a.project_id);
    // Only these membership rows decide the user's project list.
    User2Project{.user_id = user, .project_id = a.project_id}.store_as_new(tx());
    User2Project{.user_id = user, .project_id = b.project_id}.store_as_new(tx());

    std::vector<std::string> names;
    for (const auto& p : Project::get_by_user_id(tx(), user)) {
        names.push_back(p.project_name);
        EXPECT_EQ(p.entity_uuid, entity.entity_uuid);
    }
    EXPECT_THAT(names, UnorderedElementsAre("A", "B"));
    // loner's default project is A, yet without a membership row it gets no projects.
    EXPECT_TRUE(Project::get_by_user_id(tx(), loner).empty());
}

TEST_F(ProjectTest, ProjectByUuidAndUserNeedsMembership) {
    const auto entity = add_entity("acme");
    const auto mine = add_project(entity, "Mine");
    const auto not_mine = add_project(entity, "NotMine");
    const auto user = add_user(entity, mine.project_id);
    User2Project{.user_id = user, .project_id = mine.project_id}.store_as_new(tx());

    // ProjectRef holds the id, name and UUID.
    EXPECT_EQ(Project::get_project_by_uuid_and_user_id(tx(), user, mine.project_uuid),
              (ProjectRef{mine.project_id, "Mine", mine.project_uuid}));
    // A project the user is no member of reads exactly like one that does not exist, and neither is logged.
    for (const auto& uuid : {not_mine.project_uuid, std::string("00000000-0000-4000-8000-000000000000")}) {
        EXPECT_EQ(error_of([&] { Project::get_project_by_uuid_and_user_id(tx(), user, uuid); }),
                  "Project not found or access denied");
    }
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProjectTest, DefaultProjectOfAUser) {
    const auto entity = add_entity("acme");
    const auto home = add_project(entity, "Home");
    const auto user = add_user(entity, home.project_id);
    // The default project is the one passed to add_user.
    EXPECT_EQ(Project::get_default_by_user_id(tx(), user), (ProjectRef{home.project_id, "Home", home.project_uuid}));
    // An unknown user is refused without a log line.
    EXPECT_EQ(error_of([&] { Project::get_default_by_user_id(tx(), 999999); }), "Default project not found for user");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProjectTest, LmpDefaultIsScopedToTheCallersEntity) {
    const auto mine = add_entity("mine");
    const auto other = add_entity("other");
    const auto project = add_project(mine, "Web");
    // The flag starts false for a new project.
    EXPECT_FALSE(Project::get_lmp_enabled_default_by_uuid(tx(), project.project_uuid, mine.entity_id));

    Project::set_lmp_enabled_default_by_uuid(tx(), true, project.project_uuid, mine.entity_id);
    EXPECT_TRUE(Project::get_lmp_enabled_default_by_uuid(tx(), project.project_uuid, mine.entity_id));

    // Another entity neither reads nor changes it.
    EXPECT_EQ(error_of([&] { Project::get_lmp_enabled_default_by_uuid(tx(), project.project_uuid, other.entity_id); }),
              "No project");
    // Another entity's write neither fails nor changes the flag.
    Project::set_lmp_enabled_default_by_uuid(tx(), false, project.project_uuid, other.entity_id);
    EXPECT_TRUE(Project::get_lmp_enabled_default_by_uuid(tx(), project.project_uuid, mine.entity_id));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProjectTest, ColourByUuidAndUpdateById) {
    const auto entity = add_entity("acme");
    const auto project = add_project(entity, "Web");
    // The colour setter looks the project up by UUID alone, with no entity.
    Project::set_color_by_uuid(tx(), "#00FF00", project.project_uuid);
    Project::update_by_id(tx(), project.project_id, "Shop", "new text");
    auto read = Project::get_by_id(tx(), project.project_id);
    EXPECT_EQ(read.project_color, "#00FF00");
    EXPECT_EQ(read.project_name, "Shop");
    EXPECT_EQ(read.project_descr, "new text");

    // An empty optional clears the description to NULL.
    Project::update_by_id(tx(), project.project_id, "Shop", std::nullopt);
    EXPECT_EQ(Project::get_by_id(tx(), project.project_id).project_descr, std::nullopt);
}

TEST_F(ProjectTest, UpdateFailuresAreLoggedOrPassedOn) {
    const auto entity = add_entity("acme");
    const auto project = add_project(entity, "Web");
    // A 129-character name is too long for the column; the failure is logged with the id and
    // reported as a short message.
    EXPECT_EQ(error_of([&] { Project::update_by_id(tx(), project.project_id, std::string(129, 'n'), std::nullopt); }),
              "Failed to update project");
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_THAT(log_lines()[0], ::testing::HasSubstr(fmt::format(
                                    "ms: update_by_id: failed for project_id={}: ERROR 1406", project.project_id)));

    // The colour setter hands the database's own error to its caller, unlogged.
    try {
        Project::set_color_by_uuid(tx(), std::string(17, 'c'), project.project_uuid);
        FAIL() << "no error";
    } catch (const db::DbError& e) {
        // The database error reaches the caller with the server's own code.
        EXPECT_EQ(e.code(), 1406u);
    }
    // Still only the log line from update_by_id.
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(ProjectTest, JsonFormHasTheSixKeysInOrder) {
    const auto entity = add_entity("acme");
    auto project = Project::make(entity, "Web", std::nullopt, "#ABCDEF");
    // Keys are dumped in sorted order, as nlohmann::json objects keep them by default; a missing
    // description shows as null, and no ids appear.
    EXPECT_EQ(project.to_json().dump(),
              fmt::format(R"({{"entity_name":"acme","entity_uuid":"{}","project_color":"#ABCDEF","project_descr":null,)"
                          R"("project_name":"Web","project_uuid":"{}"}})",
                          entity.entity_uuid, project.project_uuid));
    project.project_descr = "d";
    // A set description replaces the null.
    EXPECT_EQ(project.to_json()["project_descr"], "d");
}

}  // namespace
}  // namespace jix::testing
