/*
 * Tests the project handlers against a real database: creating and listing, project status, the
 * default project, colour, LMP default, reboot (CRS) defaults and updates. SetUp makes alice a
 * member of home and bob a member of away, and gives no one a membership in lab. So lab stands for
 * a project of alice's entity that she does not belong to, and away for another tenant's project.
 * After a refusal, most tests read the stored column straight back to show the request changed
 * nothing.
 */
#include "corvane/handlers/project_handlers.hpp"

#include <string>
#include <vector>

#include "jixshared/records/user2project.hpp"
#include "tests/db/handlers/cluster_handler_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::ProjectHandlers;
using nlohmann::json;

// Adds the memberships the tests rely on, plus readers that query the tables directly so results
// do not depend on the handlers under test.
class ProjectHandlerTest : public ClusterHandlerTest {
protected:
    void SetUp() override {
        ClusterHandlerTest::SetUp();
        // Without these rows alice would belong to no project; lab is deliberately left without
        // members.
        User2Project{*alice.user_id, home.project_id}.store_as_new(tx());
        User2Project{*bob.user_id, away.project_id}.store_as_new(tx());
    }

    // The column text is spliced into the SQL, so it may also be an expression such as a CAST. A
    // NULL value reads as "(null)", which keeps an empty description apart from a missing one.
    std::string column_of(const Project& project, const std::string& column) {
        // `column` is one of the fixed names the tests pass, never input.
        return tx()
            .query_first("SELECT " + column + " FROM projects WHERE project_id=?", project.project_id)
            ->get_string(0)
            .value_or("(null)");
    }
    // Reads the stored default straight from users, so a refused request can be shown to have left
    // it alone.
    std::uint64_t default_project_of(const Auth& user) {
        return tx()
            .query_first("SELECT default_project_id FROM users WHERE user_id=?", *user.user_id)
            ->get_u64(0)
            .value();
    }
};

TEST_F(ProjectHandlerTest, CreatedProjectHasItsDefaultsAndTheCallerAsMember) {
    // Only a name is sent; colour, description and entity all come from defaults and the caller.
    const json created = ProjectHandlers::create_project(tx(), alice, {{"project_name", "new"}});
    EXPECT_EQ(created.at("project_color"), "#9E9E9E");
    EXPECT_EQ(created.at("project_descr"), nullptr);
    EXPECT_EQ(created.at("entity_uuid"), acme.entity_uuid);
    // Six fields in all, so no other field creeps into the reply unnoticed.
    EXPECT_EQ(created.size(), 6u) << created.dump();

    // The listing holds home (from the fixture) and then the new project, and its second element
    // must equal the create reply exactly.
    const json listed = ProjectHandlers::get_projects(tx(), alice, json::object());
    ASSERT_EQ(listed.at("projects").size(), 2u);
    EXPECT_EQ(listed.at("projects")[1], created);

    // The colour is stored as sent, without the colour rule; a description of null is no description.
    const json red = ProjectHandlers::create_project(
        tx(), alice, {{"project_name", ""}, {"project_color", "red"}, {"project_description", nullptr}});
    EXPECT_EQ(red.at("project_color"), "red");
    EXPECT_EQ(red.at("project_descr"), nullptr);
    // The caller's current and default projects stay.
    EXPECT_EQ(default_project_of(alice), home.project_id);

    // A name longer than its column is refused, not cut.
    EXPECT_EQ(error_of([&] {
                  // The same call with a shorter name succeeds above, so only the length causes
                  // this refusal.
                  ProjectHandlers::create_project(tx(), alice, {{"project_name", std::string(129, 'n')}});
              }),
              "Failed to create project");
}

// Every text gets its own entry, in request order: duplicates and texts that are no UUID are kept.
// Each entry carries at least one issue with an impact from 5 to 59.
TEST_F(ProjectHandlerTest, ProjectStatusGivesOneEntryPerText) {
    const json reply = ProjectHandlers::get_project_status(tx(), alice, {{"project_uuids", {"a", "a", "not-a-uuid"}}});
    const auto& statuses = reply.at("project_status");
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].at("project_uuid"), "a");
    EXPECT_EQ(statuses[1].at("project_uuid"), "a");
    for (const auto& status : statuses) {
        EXPECT_FALSE(status.at("issues").empty());
        for (const auto& issue : status.at("issues")) {
            EXPECT_GE(issue.at("impact").get<int>(), 5);
            EXPECT_LE(issue.at("impact").get<int>(), 59);
        }
    }
    // An empty list is accepted and gives an empty status list, not an error.
    EXPECT_EQ(ProjectHandlers::get_project_status(tx(), alice, {{"project_uuids", json::array()}}),
              json({{"project_status", json::array()}}));
    // A list is refused whole when an element is not a text.
    for (const char* uuids : {"", R"("a")", R"(["a", 5])", "[null]"}) {
        SCOPED_TRACE(uuids);
        json body = json::object();
        // The empty pattern stands for leaving the key out; R"("a")" is a single text, not a list.
        if (*uuids != '\0') body["project_uuids"] = json::parse(uuids);
        EXPECT_EQ(error_of([&] { ProjectHandlers::get_project_status(tx(), alice, body); }), "Invalid Input");
    }
}

// The messages split three ways: a missing, empty or non-text value is "Invalid request", a
// well-formed unknown UUID is "No project", and an existing project without membership is "Project
// not found".
TEST_F(ProjectHandlerTest, DefaultProjectMustBeAMembershipInTheCallersEntity) {
    struct Case {
        json uuid;
        std::string error;
    };
    const std::vector<Case> cases = {
        {nullptr, "Invalid request"},
        {"", "Invalid request"},
        {7, "Invalid request"},
        {"00000000-0000-4000-8000-000000000000", "No project"},
        {away.project_uuid, "Project not found"},
        // Of the caller's entity, but the caller is no member.
        {lab.project_uuid, "Project not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid.dump());
        json body = json::object();
        // The null case sends no key at all rather than a JSON null.
        if (!c.uuid.is_null()) body["project_uuid"] = c.uuid;
        EXPECT_EQ(error_of([&] { ProjectHandlers::set_default_project(tx(), alice, body); }), c.error);
        // Checked after every refusal, so no failing path writes a partial default.
        EXPECT_EQ(default_project_of(alice), home.project_id);
    }

    // Once alice joins lab, the same request succeeds, and the reply carries both the id and the
    // UUID of the new default.
    User2Project{*alice.user_id, lab.project_id}.store_as_new(tx());
    const json reply = ProjectHandlers::set_default_project(tx(), alice, {{"project_uuid", lab.project_uuid}});
    EXPECT_EQ(reply, json({{"default_project_id", lab.project_id}, {"default_project_uuid", lab.project_uuid}}));
    EXPECT_EQ(default_project_of(alice), lab.project_id);
}

// The colour rule, as the cases show, is '#' followed by exactly 6 or 8 hex digits in either case,
// with nothing around them. Five digits, seven digits, a missing '#', non-hex letters, an empty
// text and a trailing space are all refused. lab has no member, so setting its colour needs no
// membership.
TEST_F(ProjectHandlerTest, ColourFollowsTheRuleAndOnlyTheCallersEntity) {
    struct Case {
        const char* color;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"#a1B2c3", true},  {"#A1B2C3FF", true}, {"#A1B2C", false}, {"A1B2C3D", false},
        {"#GGGGGG", false}, {"#A1B2C3F", false}, {"", false},       {"#a1b2c3 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        const json body = {{"project_uuid", lab.project_uuid}, {"project_color", c.color}};
        if (c.valid) {
            EXPECT_EQ(ProjectHandlers::set_project_color(tx(), alice, body), json::object());
            // Stored exactly as sent, mixed case included.
            EXPECT_EQ(column_of(lab, "project_color"), c.color);
        } else {
            EXPECT_EQ(error_of([&] { ProjectHandlers::set_project_color(tx(), alice, body); }),
                      "Invalid color format, must be hex like #RRGGBB");
        }
    }
    // Re-setting the stored colour changes no row and still succeeds.
    EXPECT_EQ(ProjectHandlers::set_project_color(tx(), alice,
                                                 {{"project_uuid", lab.project_uuid}, {"project_color", "#A1B2C3FF"}}),
              json::object());

    // Another tenant's project, or none, is not found and keeps its colour.
    for (const std::string& uuid : {away.project_uuid, std::string("00000000-0000-4000-8000-000000000000")}) {
        // A project of another entity and an unknown UUID get the same message, so the reply does
        // not show whether the project exists.
        EXPECT_EQ(
            error_of([&] {
                ProjectHandlers::set_project_color(tx(), alice, {{"project_uuid", uuid}, {"project_color", "#000000"}});
            }),
            "Project not found");
    }
    // away still has the creation default.
    EXPECT_EQ(column_of(away, "project_color"), "#9E9E9E");
}

TEST_F(ProjectHandlerTest, LmpDefaultNeedsMembershipAndTheCallersEntity) {
    const json set_lab = {{"project_uuid", lab.project_uuid}, {"lmp_enabled_default", true}};
    // lab is in alice's entity but she is no member, so both reading and setting are refused.
    EXPECT_EQ(error_of([&] { ProjectHandlers::get_project_lmp_default(tx(), alice, set_lab); }), "Project not found");
    EXPECT_EQ(error_of([&] { ProjectHandlers::set_project_lmp_default(tx(), alice, set_lab); }), "Project not found");
    // The flag is missing here; "Invalid Input" instead of "Project not found" shows the input is
    // checked before the project.
    EXPECT_EQ(error_of([&] {
                  ProjectHandlers::set_project_lmp_default(tx(), alice, {{"project_uuid", lab.project_uuid}});
              }),
              "Invalid Input");

    const json set_home = {{"project_uuid", home.project_uuid}, {"lmp_enabled_default", true}};
    // Setting replies with the stored value, and reading it back gives the same.
    EXPECT_EQ(ProjectHandlers::set_project_lmp_default(tx(), alice, set_home), json({{"lmp_enabled_default", true}}));
    EXPECT_EQ(ProjectHandlers::get_project_lmp_default(tx(), alice, set_home), json({{"lmp_enabled_default", true}}));
    // Storing the same value again changes no row and is no failure.
    EXPECT_EQ(ProjectHandlers::set_project_lmp_default(tx(), alice, set_home), json({{"lmp_enabled_default", true}}));

    // A membership in another tenant's project passes the membership test, yet nothing of it may change.
    User2Project{*alice.user_id, away.project_id}.store_as_new(tx());
    const json set_away = {{"project_uuid", away.project_uuid}, {"lmp_enabled_default", true}};
    // Membership alone is not enough: the project must also be in the caller's entity. The read
    // fails with its own message rather than "Project not found".
    EXPECT_EQ(error_of([&] { ProjectHandlers::set_project_lmp_default(tx(), alice, set_away); }), "Project not found");
    EXPECT_EQ(error_of([&] { ProjectHandlers::get_project_lmp_default(tx(), alice, set_away); }),
              "Failed to get project LMP default");
    // The flag is read through a CAST because column_of reads text; "0" shows that away's flag
    // never changed.
    EXPECT_EQ(column_of(away, "CAST(lmp_enabled_default AS CHAR)"), "0");
}

// The CRS defaults act on the caller's current project; the body names no project.
TEST_F(ProjectHandlerTest, RebootDefaultsOfTheCurrentProject) {
    // 1440 minutes (24 × 60) is accepted.
    const json set = {{"crs_default_minutes_after_midnight", 1440u},
                      {"crs_default_anchor", 2u},
                      {"crs_default_days_after_anchor", 3u}};
    EXPECT_EQ(ProjectHandlers::set_project_crs_default(tx(), alice, set), json({{"status", "success"}}));
    json expected = set;
    EXPECT_EQ(ProjectHandlers::get_project_crs_default(tx(), alice, json::object()), expected);
    // The other tenant's current project is untouched.
    EXPECT_EQ(ProjectHandlers::get_project_crs_default(tx(), bob, json::object()),
              json({{"crs_default_minutes_after_midnight", 0},
                    {"crs_default_anchor", 0},
                    {"crs_default_days_after_anchor", 0}}));

    struct Case {
        json anchor;
        std::string error;
    };
    // A negative number, a fraction or a text fails the input check. 2147483648 is 2^31 and
    // 18446744073709551615 is 2^64−1; both pass the input check and are refused by the database
    // instead.
    const std::vector<Case> cases = {
        {-1, "Invalid Input"},
        {1.5, "Invalid Input"},
        {"2", "Invalid Input"},
        // Beyond the 32-bit column: refused, never cut to fit.
        {2147483648u, "Failed to set project CRS default"},
        {18446744073709551615u, "Failed to set project CRS default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anchor.dump());
        // Minutes also change to 5 in each refused body. Reading back the original 1440 then shows
        // that no field of the request was stored, not only the anchor.
        json body = set;
        body["crs_default_anchor"] = c.anchor;
        body["crs_default_minutes_after_midnight"] = 5u;
        EXPECT_EQ(error_of([&] { ProjectHandlers::set_project_crs_default(tx(), alice, body); }), c.error);
        EXPECT_EQ(ProjectHandlers::get_project_crs_default(tx(), alice, json::object()), expected);
    }
}

// An empty description is stored as an empty text, not as NULL, which column_of would show as
// "(null)".
TEST_F(ProjectHandlerTest, UpdateNeedsMembershipAndStoresAnEmptyDescription) {
    const json body = {{"project_uuid", home.project_uuid}, {"project_name", "renamed"}, {"project_description", ""}};
    EXPECT_EQ(ProjectHandlers::update_project(tx(), alice, body), json({{"status", "success"}}));
    EXPECT_EQ(column_of(home, "project_name"), "renamed");
    EXPECT_EQ(column_of(home, "project_descr"), "");

    json no_descr = body;
    no_descr.erase("project_description");
    // The description is required even though the name alone could be applied.
    EXPECT_EQ(error_of([&] { ProjectHandlers::update_project(tx(), alice, no_descr); }), "Invalid Input");
    for (const auto* project : {&lab, &away}) {
        json other = body;
        other["project_uuid"] = project->project_uuid;
        // lab fails for lack of membership and away for being another tenant's; both keep their
        // names.
        EXPECT_EQ(error_of([&] { ProjectHandlers::update_project(tx(), alice, other); }), "Project not found");
        EXPECT_EQ(column_of(*project, "project_name"), project->project_name);
    }
    json too_long = body;
    too_long["project_description"] = std::string(1025, 'd');
    // 1025 characters passes the input check and is refused by the database.
    EXPECT_EQ(error_of([&] { ProjectHandlers::update_project(tx(), alice, too_long); }), "Failed to update project");
}

}  // namespace
}  // namespace jix::testing
