/*
 * Tests the login handlers against a real database. The tests cover the session token made on the
 * first login and kept until `clear_sessions` is JSON true, the project listing, the default and
 * landing projects, the admin check, the demo switch read from `JIX_FLAGS_DEMO`, and the version
 * reply with its login message. Each test starts from the `SetUp` user, who is a member of two
 * projects of one entity and calls from the first of them.
 */
#include "corvane/handlers/login_handlers.hpp"

#include <cstdlib>

#include "jixshared/cfg/jix_cfg.hpp"
#include "tests/db/auth/caller_fixture.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using corvane::LoginHandlers;
using nlohmann::json;

class LoginHandlersTest : public CallerTest {
protected:
    // The user belongs to both `home` and `other` but calls from `home`. `JIX_FLAGS_DEMO` is unset
    // so that an outside environment cannot change the `demo` field of any reply.
    void SetUp() override {
        CallerTest::SetUp();
        entity = add_entity("acme");
        home = add_project(entity, "Home");
        other = add_project(entity, "Other");
        user = add_user(entity, home.project_id);
        add_member(user, home.project_id);
        add_member(user, other.project_id);
        caller = Auth::for_user(user, email_of(user), entity.entity_id, home.project_id);
        ::unsetenv("JIX_FLAGS_DEMO");
    }

    // Reads the users row directly rather than through the handlers, so the tests see what was
    // stored.
    std::optional<std::string> stored_token() {
        return tx().query_first("SELECT session_token FROM users WHERE user_id=?", user)->get_string(0);
    }
    // Empty when the column is NULL, which is what a cleared landing project leaves.
    std::optional<std::uint64_t> landing() {
        return tx().query_first("SELECT login_landing_project_id FROM users WHERE user_id=?", user)->get_u64(0);
    }

    Entity entity;
    Project home, other;
    std::uint64_t user = 0;
    Auth caller;
};

TEST_F(LoginHandlersTest, FirstLoginMakesTheTokenLaterLoginsShareIt) {
    JixCfg cfg;
    cfg.feature_flags = {"BETA", "GPU2"};
    const json first = LoginHandlers::login(tx(), caller, json::object(), &cfg);

    const std::string token = first.at("token");
    EXPECT_THAT(token, ::testing::MatchesRegex("[A-Za-z0-9]{128}"));
    EXPECT_EQ(stored_token(), token);
    // Authenticating with it gives the same user.
    EXPECT_EQ(Auth::authenticate(tx(), {{"_token", token}}).auth->user_id, user);

    // The listing holds both membership projects, in the order home then other.
    json expected_projects = json::array();
    for (const auto& p : {home, other}) {
        expected_projects.push_back({{"project_uuid", p.project_uuid},
                                     {"project_name", p.project_name},
                                     {"project_descr", nullptr},
                                     {"project_color", p.project_color},
                                     {"entity_uuid", entity.entity_uuid},
                                     {"entity_name", entity.entity_name}});
    }
    EXPECT_EQ(first, (json{{"token", token},
                           {"email", email_of(user)},
                           {"projects", expected_projects},
                           {"default_project", home.project_uuid},
                           {"login_landing_project_uuid", nullptr},
                           {"version", "26.5.4"},
                           {"feature_flags", {"BETA", "GPU2"}},
                           {"demo", false}}));

    // Only the JSON value true asks for a new token.
    for (const json& keep : {json("true"), json(1), json(false)}) {
        // Only the JSON boolean true renews the token: the string "true", the number 1 and false
        // all keep it.
        EXPECT_EQ(LoginHandlers::login(tx(), caller, {{"clear_sessions", keep}}, nullptr).at("token"), token);
    }
    const json renewed = LoginHandlers::login(tx(), caller, {{"clear_sessions", true}}, nullptr);
    EXPECT_NE(renewed.at("token"), token);
    // Feature flags come from the passed configuration; a null configuration gives an empty array.
    EXPECT_EQ(renewed.at("feature_flags"), json::array());
    // Renewing replaces the stored token, so the first one stops authenticating.
    EXPECT_EQ(Auth::authenticate(tx(), {{"_token", token}}).kind, AuthOutcome::Kind::TokenRejected);
}

// The loner is a member of no project, so the listing is empty. The caller's project 0 gives an
// empty default project. The stored landing project is not one of the loner's, so it is answered
// as null even though the column is set.
TEST_F(LoginHandlersTest, DefaultAndLandingProjectOutsideTheUsersProjects) {
    const auto outsider_project = add_project(entity, "Elsewhere");
    const auto loner = add_user(entity, outsider_project.project_id);
    tx().exec("UPDATE users SET login_landing_project_id=? WHERE user_id=?", outsider_project.project_id, loner);
    const json reply =
        LoginHandlers::login(tx(), Auth::for_user(loner, email_of(loner), entity.entity_id, 0), {}, nullptr);
    EXPECT_EQ(reply.at("projects"), json::array());
    EXPECT_EQ(reply.at("default_project"), "");
    EXPECT_EQ(reply.at("login_landing_project_uuid"), nullptr);
    EXPECT_EQ(reply.at("token").get<std::string>().size(), 128u);
}

TEST_F(LoginHandlersTest, LandingProjectIsSetOnlyToOwnProjectsAndCleared) {
    LoginHandlers::set_login_project(tx(), caller, {{"project_uuid", other.project_uuid}});
    EXPECT_EQ(landing(), other.project_id);
    EXPECT_EQ(LoginHandlers::login(tx(), caller, {}, nullptr).at("login_landing_project_uuid"), other.project_uuid);

    // The lookup matches the UUID exactly: a project of another entity and the upper-case spelling
    // of an own project are both refused. The earlier landing project stays stored.
    const auto foreign = add_project(add_entity("other"), "Theirs");
    std::string upper = other.project_uuid;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& uuid : {foreign.project_uuid, upper}) {
        EXPECT_EQ(error_of([&] {
                      LoginHandlers::set_login_project(tx(), caller, {{"project_uuid", uuid}});
                  }),
                  "Project not found with UUID: " + uuid);
        EXPECT_EQ(landing(), other.project_id);
    }

    // A missing, null, numeric or empty `project_uuid` each clears the landing project and answers
    // an empty object. It is set again before each case so that every case has something to clear.
    for (const json& clear :
         {json::object(), json{{"project_uuid", nullptr}}, json{{"project_uuid", 5}}, json{{"project_uuid", ""}}}) {
        LoginHandlers::set_login_project(tx(), caller, {{"project_uuid", other.project_uuid}});
        EXPECT_EQ(LoginHandlers::set_login_project(tx(), caller, clear), json::object()) << clear;
        EXPECT_EQ(landing(), std::nullopt) << clear;
    }
}

TEST_F(LoginHandlersTest, IsAdminAndCallerKind) {
    EXPECT_EQ(LoginHandlers::get_is_admin(tx(), caller), (json{{"is_admin", false}}));
    // The third argument of 1 makes this user the one reported as admin.
    const auto admin = add_user(entity, home.project_id, 1);
    EXPECT_EQ(LoginHandlers::get_is_admin(tx(), Auth::for_user(admin, "a", entity.entity_id, 0)),
              (json{{"is_admin", true}}));
    // A node caller is refused, not answered false.
    EXPECT_EQ(error_of([&] { LoginHandlers::get_is_admin(tx(), Auth::for_node(1, 2, 3, 4)); }), "Auth Error");
}

TEST_F(LoginHandlersTest, DemoSwitchFromTheEnvironment) {
    // Only "1" or "true" in any letter case, with nothing around it, turns the demo on. Leading
    // spaces, suffixes and "yes" do not.
    const std::vector<std::pair<const char*, bool>> cases = {{"1", true},      {"true", true},  {"TrUe", true},
                                                             {"", false},      {"0", false},    {"yes", false},
                                                             {" true", false}, {"true1", false}};
    for (const auto& [value, demo] : cases) {
        ::setenv("JIX_FLAGS_DEMO", value, 1);
        EXPECT_EQ(LoginHandlers::login(tx(), caller, {}, nullptr).at("demo"), demo) << value;
    }
    ::unsetenv("JIX_FLAGS_DEMO");
    // With the variable unset the switch is off.
    EXPECT_FALSE(LoginHandlers::demo_switch());
}

TEST_F(LoginHandlersTest, VersionShowsTheLoginMessage) {
    // Without a `login_msg` row the fixed message is answered; a stored row replaces it.
    EXPECT_EQ(LoginHandlers::version(tx()), (json{{"login_msg", "Please Login Below"}, {"version", "26.5.4"}}));
    tx().exec("INSERT INTO settings (k, v) VALUES ('login_msg', 'Welcome')");
    EXPECT_EQ(LoginHandlers::version(tx()).at("login_msg"), "Welcome");
}

TEST_F(LoginHandlersTest, VersionWithoutSettingsTableFails) {
    {
        // The table is dropped through a separate pooled connection, which is released at the end
        // of the block.
        auto lease = test_pool()->acquire();
        lease->exec_text("DROP TABLE settings");
    }
    EXPECT_EQ(error_of([&] { LoginHandlers::version(tx()); }), "Failed to load settings");
    // Two lines are logged: the failed statement inside the settings read, then the handler's own
    // error.
    ASSERT_EQ(log_lines().size(), 2u);
    EXPECT_THAT(log_lines()[0], ::testing::HasSubstr("Could not Settings::get_setting, unable to execute statement: "));
    EXPECT_THAT(log_lines()[1], ::testing::EndsWith("Error loading login_msg setting: Failed to get settings"));
}

}  // namespace
}  // namespace jix::testing
