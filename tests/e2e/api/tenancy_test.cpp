// Projects, dashboards and access tokens over a real connection with two tenants: what the first tenant owns, the
// second can neither read nor change by its UUIDs or ids, while the owner can.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jixshared/db/pool.hpp"
#include "tests/e2e/api/tenancy_fixture.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;

// One method call made by the rival. The expected outcome is either a specific refusal message or
// plain success.
struct RivalCase {
    const char* method;
    json body;
    // The rival's refusal, or "" when the call succeeds and must show nothing of the owner's.
    std::string error;
};

// The rival first attempts every case against the owner's project and nothing changes. The owner
// then attempts the same cases and every one succeeds.
TEST_F(TenancyOverHttp, ProjectMethodsStayInTheCallersTenant) {
    const std::string uuid = owner_.project.project_uuid;
    const json created = call_as(owner_, "w_create_project", {{"project_name", "fresh"}, {"_id", "c1"}});
    ASSERT_EQ(created.value("_status", ""), "OK") << created.dump();
    EXPECT_EQ(created.value("_id", ""), "c1");
    // A new project gets the colour "#9E9E9E" when none is given; the checks below rely on the
    // owner's project still holding that value.
    EXPECT_EQ(created.value("project_color", ""), "#9E9E9E");

    // The first five cases name the owner's project by UUID and must be refused. The last three
    // name no project of the owner's, or only list, so for the rival they succeed on its own data.
    const std::vector<RivalCase> cases = {
        {"w_set_default_project", {{"project_uuid", uuid}}, "Project not found"},
        {"w_set_project_color", {{"project_uuid", uuid}, {"project_color", "#000000"}}, "Project not found"},
        {"w_get_project_lmp_default", {{"project_uuid", uuid}}, "Project not found"},
        {"w_set_project_lmp_default", {{"project_uuid", uuid}, {"lmp_enabled_default", true}}, "Project not found"},
        {"w_update_project",
         {{"project_uuid", uuid}, {"project_name", "stolen"}, {"project_description", "x"}},
         "Project not found"},
        {"w_set_project_crs_default",
         {{"crs_default_minutes_after_midnight", 7}, {"crs_default_anchor", 1}, {"crs_default_days_after_anchor", 1}},
         ""},
        {"w_get_projects", json::object(), ""},
        {"w_project_status", {{"project_uuids", {uuid}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const json reply = call_as(rival_, c.method, c.body);
        // For successful cases only the status is checked here; that the owner's data stayed
        // unchanged is checked afterwards against the database.
        if (c.error.empty()) {
            EXPECT_EQ(reply.value("_status", ""), "OK") << reply.dump();
        } else {
            EXPECT_EQ(user_msg(reply), c.error);
        }
    }
    // Nothing of the owner's project changed; the rival's own list holds only its project.
    const auto project_id = owner_.project.project_id;
    // Each column the refused cases would have changed still holds its original value; lmp and crs
    // defaults stay at 0.
    EXPECT_EQ(scalar("SELECT project_name FROM projects WHERE project_id=?", project_id), owner_.project.project_name);
    EXPECT_EQ(scalar("SELECT project_color FROM projects WHERE project_id=?", project_id), "#9E9E9E");
    EXPECT_EQ(scalar("SELECT lmp_enabled_default FROM projects WHERE project_id=?", project_id), "0");
    EXPECT_EQ(scalar("SELECT crs_default_minutes_after_midnight FROM projects WHERE project_id=?", project_id), "0");
    // w_set_default_project was refused, so the rival's default project is still its own.
    EXPECT_EQ(scalar("SELECT default_project_id FROM users WHERE user_id=?", rival_.user_id),
              std::to_string(rival_.project.project_id));
    const json rival_projects = call_as(rival_, "w_get_projects", json::object());
    ASSERT_EQ(rival_projects.at("projects").size(), 1u);
    EXPECT_EQ(rival_projects.at("/projects/0/project_uuid"_json_pointer), rival_.project.project_uuid);

    // The owner succeeds where the rival failed; the project of its tenant it is no member of stays out of reach.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const json reply = call_as(owner_, c.method, c.body);
        EXPECT_EQ(reply.value("_status", ""), "OK") << reply.dump();
    }
    // The owner's w_update_project applied, so the name is now the one the rival failed to set.
    EXPECT_EQ(scalar("SELECT project_name FROM projects WHERE project_id=?", project_id), "stolen");
    // The owner is an administrator yet is refused side_, because it is not a member of that
    // project.
    EXPECT_EQ(user_msg(call_as(owner_, "w_set_default_project", {{"project_uuid", side_.project_uuid}})),
              "Project not found");
    // The tenant has three projects (the owner's, side_ and "fresh"), yet only two are listed.
    EXPECT_EQ(call_as(owner_, "w_get_projects", json::object()).at("projects").size(), 2u);
}

TEST_F(TenancyOverHttp, DashboardsAreTheCallersOwn) {
    // One placement whose project is given by UUID.
    const json placements = {{"placements",
                              {{{"tile_project_id", owner_.project.project_uuid},
                                {"x", 0},
                                {"y", 0},
                                {"w", 2},
                                {"h", 2},
                                {"widget_type", "cpu-stats"}}}}};
    const json saved = call_as(owner_, "w_create_dashboard_tiles", {{"scope", "global"}, {"data", placements}});
    ASSERT_EQ(saved.value("_status", ""), "OK") << saved.dump();
    // The reply of the save carries the numeric project id, while w_get_dashboard gives the UUID
    // back, so both forms are tried below.
    EXPECT_EQ(saved.at("/data/placements/0/tile_project_id"_json_pointer), owner_.project.project_id);
    EXPECT_EQ(
        call_as(owner_, "w_get_dashboard", {{"scope", "global"}}).at("/data/placements/0/tile_project_id"_json_pointer),
        owner_.project.project_uuid);

    // The rival names the owner's project by UUID and by id: refused, and its own dashboard stays empty.
    EXPECT_EQ(user_msg(call_as(rival_, "w_create_dashboard_tiles", {{"scope", "global"}, {"data", placements}})),
              "Project not found or access denied");
    // The same placement naming the owner's project by numeric id instead of UUID; it is refused
    // with a different message.
    json by_id = placements;
    by_id["placements"][0]["tile_project_id"] = owner_.project.project_id;
    EXPECT_EQ(user_msg(call_as(rival_, "w_create_dashboard", {{"scope", "project"}, {"data", by_id}})),
              "Error while processing dashboard tiles");
    EXPECT_EQ(user_msg(call_as(rival_, "w_delete_dashboard_tiles",
                               {{"scope", "global"}, {"data", {{"tile_project_id", owner_.project.project_id}}}})),
              "Error while processing dashboard tiles");
    EXPECT_EQ(call_as(rival_, "w_get_dashboard", {{"scope", "global"}}).at("/data/placements"_json_pointer),
              json::array());
    // Deleting an empty dashboard still succeeds.
    EXPECT_EQ(call_as(rival_, "w_delete_dashboard", {{"scope", "global"}}).value("_status", ""), "OK");
    // A second user of the owner's tenant has dashboards of its own.
    EXPECT_EQ(call_as(member_, "w_get_dashboard", {{"scope", "global"}}).at("/data/placements"_json_pointer),
              json::array());
    // Only the owner's single tile was stored; every refused call of the rival stored nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dashboard_tiles", 0), "1");
    EXPECT_EQ(call_as(owner_, "w_delete_dashboard", {{"scope", "global"}}).value("_status", ""), "OK");
    // The owner's delete removed its tile.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dashboard_tiles", 0), "0");
}

TEST_F(TenancyOverHttp, AccessTokenActsInItsProjectWhileValid) {
    // The project_uuid "-" selects the caller's default project, which the reply then names.
    const json made = call_as(member_, "w_get_access_token", {{"project_uuid", "-"}, {"comment", ""}});
    ASSERT_EQ(made.value("_status", ""), "OK") << made.dump();
    EXPECT_EQ(made.value("uuid", ""), owner_.project.project_uuid);
    EXPECT_EQ(made.value("name", ""), owner_.project.project_name);
    const std::string token = made.value("token", "");
    // A token is 128 characters long, all ASCII letters and digits.
    ASSERT_EQ(token.size(), 128u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    const json second =
        call_as(member_, "w_get_access_token", {{"project_uuid", owner_.project.project_uuid}, {"comment", "ci"}});
    // Each call issues a new token, even for the same project.
    EXPECT_NE(second.value("token", ""), token);
    // The earliest token of the member keeps the empty comment it was made with.
    EXPECT_EQ(scalar("SELECT descr FROM access_tokens WHERE user_id=? ORDER BY token_id LIMIT 1", member_.user_id), "");

    // Sends the access token itself as `_token`, in place of a session token.
    const auto with_token = [&](const std::string& t) {
        return call(*client_, "w_get_project_crs_default", {{"_token", t}});
    };
    EXPECT_EQ(with_token(token).value("_status", ""), "OK");

    // Refusals: a project the caller is no member of, another tenant's, a missing comment, one too long.
    const std::vector<RivalCase> refusals = {
        {"w_get_access_token", {{"project_uuid", side_.project_uuid}, {"comment", "x"}}, "Failed to load project"},
        {"w_get_access_token",
         {{"project_uuid", rival_.project.project_uuid}, {"comment", "x"}},
         "Failed to load project"},
        {"w_get_access_token", {{"project_uuid", "-"}}, "Invalid Input"},
        {"w_get_access_token",
         {{"project_uuid", "-"}, {"comment", std::string(1025, 'c')}},
         "Failed to create access token"},
    };
    for (const auto& c : refusals) EXPECT_EQ(user_msg(call_as(member_, c.method, c.body)), c.error) << c.body.dump();
    EXPECT_EQ(user_msg(call_as(rival_, "w_get_access_token",
                               {{"project_uuid", owner_.project.project_uuid}, {"comment", "x"}})),
              "Failed to load project");
    // Only the member's two successful tokens exist; neither the refusals nor the rival stored
    // any.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_tokens", 0), "2");

    // An expired token, and one whose user left the project, no longer authenticate.
    {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // An expire value of 1 must count as expired, since the loop below expects the second
        // token to be refused. Deleting the membership row is what makes the first token stop
        // working.
        tx.exec("UPDATE access_tokens SET expire=? WHERE token=?", 1, second.value("token", ""));
        tx.exec("DELETE FROM users2projects WHERE user_id=?", member_.user_id);
        tx.commit();
    }
    // Both tokens are refused as unauthenticated, and each reply asks the client to clear its
    // stored token.
    for (const auto& t : {token, second.value("token", "")}) {
        const json refused = with_token(t);
        EXPECT_EQ(user_msg(refused), "Unauthenticated");
        EXPECT_EQ(refused.value("_cleartoken", false), true);
    }
    // Without the membership, the default project gives no token either.
    EXPECT_EQ(user_msg(call_as(member_, "w_get_access_token", {{"project_uuid", "-"}, {"comment", "x"}})),
              "Failed to load project");

    // Every 16-character slice of each token (eight per token) is searched for, so even a partly
    // logged token fails the test.
    const std::string out = server_->settled_stdout();
    for (const auto& t : {token, second.value("token", "")}) {
        for (std::size_t at = 0; at + 16 <= t.size(); at += 16) {
            EXPECT_EQ(out.find(t.substr(at, 16)), std::string::npos);
            EXPECT_EQ(server_->stderr_text().find(t.substr(at, 16)), std::string::npos);
        }
    }
}

TEST_F(TenancyOverHttp, RegistriesAreTheCurrentProjectsAndKeepTheirPassword) {
    const json fields = {{"container_registry_name", "main"},
                         {"url", " registry.example.com "},
                         {"user", "puller"},
                         {"passwd", "registry-secret-1"},
                         {"method", "basic"}};
    const json created = call_as(owner_, "w_create_container_registry", fields);
    ASSERT_EQ(created.value("_status", ""), "OK") << created.dump();
    const std::string uuid = created.value("container_registry_uuid", "");
    // The table was empty before, so the highest id is the registry just created.
    const auto id = std::stoull(scalar("SELECT MAX(container_registry_id) FROM container_registries", 0));
    const auto stored = [&](const char* column) {
        // `column` is one of the fixed names below.
        return scalar(std::string("SELECT ") + column + " FROM container_registries WHERE container_registry_id=?", id);
    };
    // Spaces around the URL are trimmed before it is stored.
    EXPECT_EQ(stored("url"), "registry.example.com");

    // The rival names the owner's registry: unknown, and nothing changes.
    json update = fields;
    update["container_registry_uuid"] = uuid;
    update["container_registry_name"] = "stolen";
    // Update, delete and restore all resolve the UUID within the caller's project. For the rival
    // it is unknown, so the rename to "stolen" never applies.
    for (const char* method :
         {"w_update_container_registry", "w_delete_container_registry", "w_restore_container_registry"}) {
        EXPECT_EQ(user_msg(call_as(rival_, method, update)), "Failed to load container registry") << method;
    }
    EXPECT_EQ(call_as(rival_, "w_list_container_registries", json::object()).at("container_registries"), json::array());
    EXPECT_EQ(stored("container_registry_name"), "main");
    // The refused delete left the registry active.
    EXPECT_EQ(stored("is_active"), "1");

    // The list masks the password; sending the mask back keeps the stored one.
    const json listed = call_as(owner_, "w_list_container_registries", json::object());
    ASSERT_EQ(listed.at("container_registries").size(), 1u);
    const json& registry = listed.at("/container_registries/0"_json_pointer);
    // The list shows a fixed mask in place of the password.
    EXPECT_EQ(registry.value("passwd", ""), "********");
    EXPECT_EQ(registry.value("is_active", false), true);
    EXPECT_EQ(registry.value("url", ""), "registry.example.com");
    // The update sends back the listed registry, mask included, and the stored password survives.
    // An empty passwd, by contrast, does replace it.
    update = registry;
    update["container_registry_name"] = "renamed";
    const json updated = call_as(owner_, "w_update_container_registry", update);
    EXPECT_EQ(updated.value("container_registry_uuid", ""), uuid);
    EXPECT_EQ(stored("container_registry_name"), "renamed");
    EXPECT_EQ(stored("passwd"), "registry-secret-1");
    update["passwd"] = "";
    call_as(owner_, "w_update_container_registry", update);
    EXPECT_EQ(call_as(owner_, "w_list_container_registries", json::object())
                  .at("/container_registries/0/passwd"_json_pointer),
              "");

    // Soft delete and restore.
    const json by_uuid = {{"container_registry_uuid", uuid}};
    EXPECT_EQ(call_as(owner_, "w_delete_container_registry", by_uuid), json({{"_status", "OK"}}));
    EXPECT_EQ(call_as(owner_, "w_list_container_registries", json::object()).at("container_registries"), json::array());
    // A soft-deleted registry is invisible to delete and update alike.
    EXPECT_EQ(user_msg(call_as(owner_, "w_delete_container_registry", by_uuid)), "Failed to load container registry");
    EXPECT_EQ(user_msg(call_as(owner_, "w_update_container_registry", update)), "Failed to load container registry");
    EXPECT_EQ(call_as(owner_, "w_restore_container_registry", by_uuid), json({{"_status", "OK"}}));
    // Restoring an active registry again still succeeds.
    EXPECT_EQ(call_as(owner_, "w_restore_container_registry", by_uuid), json({{"_status", "OK"}}));
    EXPECT_EQ(call_as(owner_, "w_list_container_registries", json::object()).at("container_registries").size(), 1u);

    // Refusals store nothing.
    json no_method = fields;
    no_method.erase("method");
    json bad_url = fields;
    bad_url["url"] = "https://registry.example.com";
    json long_name = fields;
    // A 129-character name passes input checking but fails when stored, with a generic message.
    long_name["container_registry_name"] = std::string(129, 'n');
    EXPECT_EQ(user_msg(call_as(owner_, "w_create_container_registry", no_method)), "Invalid Input");
    EXPECT_EQ(user_msg(call_as(owner_, "w_create_container_registry", bad_url)),
              "URL must be a domain name only, without a scheme (e.g. registry.example.com)");
    EXPECT_EQ(user_msg(call_as(owner_, "w_create_container_registry", long_name)),
              "Failed to create container registry");
    // None of the three refused creations stored a row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM container_registries", 0), "1");
    EXPECT_EQ(server_->settled_stdout().find("registry-secret-1"), std::string::npos);
}

// Retention settings are read and written per entity. Only administrators may use them, and a read
// creates the defaults when no row exists.
TEST_F(TenancyOverHttp, RetentionSettingsAreTheCallersEntitys) {
    const json defaults = {{"phase1_days", 8},
                           {"phase2_days", 35},
                           {"delete_logs_after_days", 400},
                           {"delete_metrics_after_days", 400},
                           {"_status", "OK"}};
    // The rival's entity has no row: it is told the values it set were stored, and they were.
    const json set = {
        {"phase1_days", 1}, {"phase2_days", 2}, {"delete_logs_after_days", 3}, {"delete_metrics_after_days", 4}};
    // The set succeeds although the rival's entity had no row beforehand, and the get returns
    // exactly the values sent.
    EXPECT_EQ(call_as(rival_, "w_set_entity_metrics_logs_retention_config", set), json({{"_status", "OK"}}));
    json rival_sees = set;
    rival_sees["_status"] = "OK";
    EXPECT_EQ(call_as(rival_, "w_get_entity_metrics_logs_retention_config", json::object()), rival_sees);
    // The owner's entity is untouched: its first read stores and shows the defaults.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM entity_log_handling WHERE entity_id=?", owner_.entity.entity_id), "0");
    EXPECT_EQ(call_as(owner_, "w_get_entity_metrics_logs_retention_config", json::object()), defaults);

    // Not an administrator: the values are checked first, then the rights.
    json invalid = set;
    // phase2_days equal to phase1_days is rejected: phase1 must be strictly less.
    invalid["phase2_days"] = 1;
    // The member gets the validation message before "Unauthorized", so values are checked before
    // rights.
    EXPECT_EQ(user_msg(call_as(member_, "w_set_entity_metrics_logs_retention_config", invalid)),
              "phase1_days must be less than phase2_days");
    EXPECT_EQ(user_msg(call_as(member_, "w_set_entity_metrics_logs_retention_config", set)), "Unauthorized");
    EXPECT_EQ(user_msg(call_as(member_, "w_get_entity_metrics_logs_retention_config", json::object())), "Unauthorized");
    json negative = set;
    negative["phase1_days"] = -1;
    EXPECT_EQ(user_msg(call_as(owner_, "w_set_entity_metrics_logs_retention_config", negative)), "Invalid Input");
    json too_big = set;
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value; it passes input checking but
    // fails the update.
    too_big["delete_metrics_after_days"] = 4294967296u;
    EXPECT_EQ(user_msg(call_as(owner_, "w_set_entity_metrics_logs_retention_config", too_big)),
              "Failed to update retention config");
    // None of the refused writes changed the owner's stored defaults.
    EXPECT_EQ(call_as(owner_, "w_get_entity_metrics_logs_retention_config", json::object()), defaults);
}

TEST_F(TenancyOverHttp, LicenceExportListsEveryTenantsClustersForAdministratorsOnly) {
    const json cluster = {{"cluster_descr", ""}, {"node_cnt", 1}, {"cluster_tz", "UTC"}};
    json mine = cluster;
    // The comma in this name must come out quoted in the CSV.
    mine["cluster_name"] = "b,owner";
    json theirs = cluster;
    theirs["cluster_name"] = "a-rival";
    const std::string mine_uuid = call_as(owner_, "w_create_cluster", mine).value("cluster_uuid", "");
    const std::string theirs_uuid = call_as(rival_, "w_create_cluster", theirs).value("cluster_uuid", "");

    // The member is no administrator, so it is refused.
    EXPECT_EQ(user_msg(call_as(member_, "w_export_license_usage_csv", json::object())), "Permission denied");
    const json exported = call_as(rival_, "w_export_license_usage_csv", json::object());
    // The rival, an administrator of the other tenant, gets both tenants' clusters. The expected
    // rows put "a-rival" before "b,owner", and a fresh cluster shows version, last seen and all
    // counts as 0, with one node.
    EXPECT_EQ(exported.value("csv", ""),
              "Cluster UUID,Cluster Name,Cluster Status,Version,Last Seen,Node Count,Workload Count,Unit Count,Profile "
              "Count\n" +
                  theirs_uuid + ",a-rival,ACTIVE,0,0,1,0,0,0\n" + mine_uuid + ",\"b,owner\",ACTIVE,0,0,1,0,0,0\n");
}

}  // namespace
}  // namespace jix::testing
