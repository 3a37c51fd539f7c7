/*
 * Implements the browser handlers for projects. Each one takes the request transaction, the
 * caller's Auth and the JSON body, and returns the JSON reply or throws a jix::Error whose text
 * the client sees. Inputs are read through json_util first. Access is then checked before any
 * write: by membership through member_project, by the caller's entity, or by both; the CRS pair
 * works on the caller's current project without any UUID. Lower-level failures are logged with the
 * handler's name and replaced by a short message. The status handler touches no table and fills
 * every entry from Issue::get_random.
 */
#include "corvane/handlers/project_handlers.hpp"

#include <optional>
#include <string>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/issue.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/project_reboot_schedule.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::Project;
using nlohmann::json;
namespace json_util = jix::json_util;

namespace {

// "#" and six or eight hexadecimal digits (either letter case): #RRGGBB or #RRGGBBAA.
bool is_hex_color(std::string_view color) {
    // The size test comes first and short-circuits, so an empty text returns false before front()
    // is reached. "#1a2B3c" (7) and "#1a2B3cFF" (9) pass; "#12345" fails on size; "x123456" fails
    // on the first character.
    if ((color.size() != 7 && color.size() != 9) || color.front() != '#') return false;
    // Every character after '#' must be a digit or a–f/A–F; one other character, such as the 'g'
    // in "#12345g", rejects the whole text.
    for (const char c : color.substr(1)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The membership test of the methods that name a project of the caller's: the project with this UUID when the
// caller is a member of it, else "Project not found" after one line naming `handler`.
jix::ProjectRef member_project(jix::db::Tx& tx, std::string_view handler, const std::string& project_uuid,
                               std::uint64_t user_id) {
    try {
        // The lookup requires both the UUID and a membership row for this user, so a project of
        // someone else's fails the same way as an unknown UUID.
        return Project::get_project_by_uuid_and_user_id(tx, user_id, project_uuid);
    } catch (const Error& e) {
        JIX_LOG("{}: project not found project_uuid={} user_id={}: {}", handler, project_uuid, user_id, e.what());
        // Every Error from the lookup, including a database failure, becomes this one text; the
        // detail stays in the log line above.
        throw Error("Project not found");
    }
}

}  // namespace

json ProjectHandlers::create_project(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    // The name is required, while description and colour may be absent. The colour is not checked
    // with is_hex_color here, unlike in set_project_color.
    auto name = json_util::get_string(body, "/project_name", "create_project");
    auto descr = json_util::get_opt_string(body, "/project_description");
    auto color = json_util::get_opt_string(body, "/project_color");

    // The project is made in the caller's entity, read by auth.entity_id, before the user check
    // below.
    const auto entity = jix::Entity::get_by_id(tx, auth.entity_id);
    auto project = Project::make(entity, std::move(name), std::move(descr), std::move(color));
    project.store_as_new(tx);
    if (!auth.user_id) throw Error("User not authenticated");
    // The membership row uses project.project_id, read after store_as_new has stored the new
    // project.
    jix::User2Project{*auth.user_id, project.project_id}.store_as_new(tx);
    return project.to_json();
}

json ProjectHandlers::get_projects(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    const auto user = auth.user_or_err();
    std::vector<Project> projects;
    try {
        // Only the caller's memberships count; every failure of the load is reported with one
        // generic text.
        projects = Project::get_by_user_id(tx, user.user_id);
    } catch (const Error& e) {
        JIX_LOG("get_projects: failed to load projects for user_id {}: {}", user.user_id, e.what());
        throw Error("Failed to load projects");
    }
    // The list starts as an explicit array, so a caller with no projects gets "projects": [] and
    // not null.
    json list = json::array();
    for (const auto& project : projects) list.push_back(project.to_json());
    return {{"projects", std::move(list)}};
}

json ProjectHandlers::get_project_status(jix::db::Tx&, const jix::Auth&, const json& body) {
    JIX_LOG("Trying to get project status");
    // The strict reader throws on a missing key or any element that is not a text. The UUIDs
    // themselves are never looked up.
    const auto project_uuids = json_util::get_strict_string_array(body, "/project_uuids", "get_project_status");
    json statuses = json::array();
    for (const auto& project_uuid : project_uuids) {
        json issues = json::array();
        // Each UUID gets its own fresh call to Issue::get_random, so two entries for the same UUID
        // can carry different issues.
        for (const auto& issue : jix::Issue::get_random()) issues.push_back(issue.to_json());
        statuses.push_back({{"project_uuid", project_uuid}, {"issues", std::move(issues)}});
    }
    return {{"project_status", std::move(statuses)}};
}

json ProjectHandlers::set_default_project(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto project_uuid = json_util::get_opt_string(body, "/project_uuid");
    // An absent /project_uuid, a non-text one and "" all give the same "Invalid request".
    if (!project_uuid || project_uuid->empty()) throw Error("Invalid request");

    // This lookup is not caught, so an unknown UUID surfaces with the lookup's own error text.
    const auto project = Project::get_by_uuid(tx, *project_uuid);
    // A project of another entity is answered as not found, which does not reveal that it exists.
    if (project.entity_id != user.entity_id) {
        JIX_LOG("set_default_project: project not found or not in entity: {} (entity_id={})", *project_uuid,
                user.entity_id);
        throw Error("Project not found");
    }
    // The default project is where every sign-in lands: it must be one the caller may act in.
    try {
        // Only the throw matters here; the returned project is discarded, since `project` already
        // holds what is needed.
        Project::get_project_by_uuid_and_user_id(tx, user.user_id, *project_uuid);
    } catch (const Error& e) {
        JIX_LOG("set_default_project: user_id={} is no member of project {}: {}", user.user_id, *project_uuid,
                e.what());
        throw Error("Project not found");
    }
    // The stored default is the numeric project_id, while the reply carries both the id and the
    // UUID.
    jix::User::set_default_project_by_user_id(tx, user.user_id, project.project_id);
    return {{"default_project_id", project.project_id}, {"default_project_uuid", *project_uuid}};
}

json ProjectHandlers::set_project_color(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto project_uuid = json_util::get_string(body, "/project_uuid", "set_project_color");
    const auto project_color = json_util::get_string(body, "/project_color", "set_project_color");
    // The format is checked before any database access, so a bad colour is refused even for an
    // unknown project.
    if (!is_hex_color(project_color)) {
        JIX_LOG("set_project_color: invalid color format received '{}', must be hex like #RRGGBB", project_color);
        throw Error("Invalid color format, must be hex like #RRGGBB");
    }
    // Only a project of the caller's own tenant may change; any other UUID is no project to the caller.
    try {
        // The returned id is unused; the call only proves the UUID belongs to the caller's entity.
        Project::get_id_by_uuid_in_entity(tx, project_uuid, user.entity_id);
    } catch (const Error& e) {
        // Only "No project" is translated; any other error, such as a database failure, passes
        // through unchanged.
        if (e.message() != "No project") throw;
        JIX_LOG("set_project_color: project not found project_uuid={} entity_id={}", project_uuid, user.entity_id);
        throw Error("Project not found");
    }
    // The update is keyed by UUID alone, so the entity check above is the only thing that limits
    // it to the caller's tenant.
    Project::set_color_by_uuid(tx, project_color, project_uuid);
    return json::object();
}

json ProjectHandlers::get_project_lmp_default(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto project_uuid = json_util::get_string(body, "/project_uuid", "get_project_lmp_default");
    // The membership check runs first, so a non-member gets "Project not found" rather than the
    // read's own error.
    member_project(tx, "get_project_lmp_default", project_uuid, user.user_id);
    try {
        // The read is also limited to user.entity_id; when it fails, "No project" included, the
        // caller sees "Failed to get project LMP default".
        return {{"lmp_enabled_default", Project::get_lmp_enabled_default_by_uuid(tx, project_uuid, user.entity_id)}};
    } catch (const Error& e) {
        JIX_LOG("get_project_lmp_default: failed to read lmp_enabled_default project_uuid={}: {}", project_uuid,
                e.what());
        throw Error("Failed to get project LMP default");
    }
}

json ProjectHandlers::set_project_lmp_default(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto project_uuid = json_util::get_string(body, "/project_uuid", "set_project_lmp_default");
    // The flag must be a JSON boolean; 0, 1 or "true" fail as a missing or wrong-kind argument.
    const bool enabled = json_util::get_bool(body, "/lmp_enabled_default", "set_project_lmp_default");
    member_project(tx, "set_project_lmp_default", project_uuid, user.user_id);
    // A membership of a project in another tenant passes the test above, but the update is limited to the caller's
    // entity and would change nothing: answer that, rather than a value that was never stored.
    try {
        Project::get_lmp_enabled_default_by_uuid(tx, project_uuid, user.entity_id);
    } catch (const Error& e) {
        // Any other failure of the check is reported as the generic set failure, without the log
        // line.
        if (e.message() != "No project") throw Error("Failed to set project LMP default");
        JIX_LOG("set_project_lmp_default: project_uuid={} is no project of entity_id={}", project_uuid, user.entity_id);
        throw Error("Project not found");
    }
    try {
        Project::set_lmp_enabled_default_by_uuid(tx, enabled, project_uuid, user.entity_id);
    } catch (const Error& e) {
        JIX_LOG("set_project_lmp_default: failed to set lmp_enabled_default project_uuid={} enabled={}: {}",
                project_uuid, enabled, e.what());
        throw Error("Failed to set project LMP default");
    }
    // The reply echoes the requested value, which the check above ensures is one the update could
    // store.
    return {{"lmp_enabled_default", enabled}};
}

// The body is ignored: the project is the caller's current one from Auth.
json ProjectHandlers::get_project_crs_default(jix::db::Tx& tx, const jix::Auth& auth, const json&) {
    const auto user = auth.user_or_err();
    try {
        // Any failure, including a project that has no schedule row, becomes the single generic
        // text after logging.
        const auto schedule = jix::ProjectRebootSchedule::get_by_project_id(tx, user.project_id);
        return {
            {"crs_default_minutes_after_midnight", schedule.crs_default_minutes_after_midnight},
            {"crs_default_anchor", schedule.crs_default_anchor},
            {"crs_default_days_after_anchor", schedule.crs_default_days_after_anchor},
        };
    } catch (const Error& e) {
        JIX_LOG("get_project_crs_default: failed for project_id={}: {}", user.project_id, e.what());
        throw Error("Failed to get project CRS default");
    }
}

json ProjectHandlers::set_project_crs_default(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    constexpr std::string_view CONTEXT = "set_project_crs_default";
    // The designated initialisers follow the struct's declaration order, as C++ requires. Each
    // field must be a non-negative integer or the request fails before anything is written.
    const jix::ProjectRebootSchedule schedule{
        .crs_default_minutes_after_midnight = json_util::get_u64(body, "/crs_default_minutes_after_midnight", CONTEXT),
        .crs_default_anchor = json_util::get_u64(body, "/crs_default_anchor", CONTEXT),
        .crs_default_days_after_anchor = json_util::get_u64(body, "/crs_default_days_after_anchor", CONTEXT),
    };
    try {
        // A value the 32-bit columns cannot hold is refused by the database, never cut to fit.
        jix::ProjectRebootSchedule::set_by_project_id(tx, user.project_id, schedule);
    } catch (const Error& e) {
        JIX_LOG("set_project_crs_default: failed for project_id={}: {}", user.project_id, e.what());
        throw Error("Failed to set project CRS default");
    }
    // Unlike the LMP setter, the reply carries no stored values, only the status.
    return {{"status", "success"}};
}

json ProjectHandlers::update_project(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    // All three fields are required texts, so a partial update must resend the current name and
    // description.
    const auto project_uuid = json_util::get_string(body, "/project_uuid", "update_project");
    const auto name = json_util::get_string(body, "/project_name", "update_project");
    const auto descr = json_util::get_string(body, "/project_description", "update_project");
    // The membership lookup supplies the numeric id that the update is keyed by.
    const auto project = member_project(tx, "update_project", project_uuid, user.user_id);
    try {
        // The update is by id only; the membership found above is what restricts it.
        Project::update_by_id(tx, project.project_id, name, descr);
    } catch (const Error& e) {
        JIX_LOG("update_project: failed for project_uuid={} project_id={}: {}", project_uuid, project.project_id,
                e.what());
        throw Error("Failed to update project");
    }
    return {{"status", "success"}};
}

}  // namespace corvane
