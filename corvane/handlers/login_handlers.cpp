/*
 * Implements the sign-in handlers over the user, project and settings records, each reading what
 * it needs on the caller's transaction. Where a read fails, login, get_is_admin and version write
 * the underlying error to the task log and throw a short fixed text instead, so the client sees
 * only that text. login reads the user row first because its default project, landing project and
 * stored token are matched against the project list and decide whether a new token is made.
 */
#include "corvane/handlers/login_handlers.hpp"

#include <cstdlib>

#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/settings.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using nlohmann::json;

json LoginHandlers::login(jix::db::Tx& tx, const jix::Auth& auth, const json& body, const jix::JixCfg* cfg) {
    // An absent flag counts as false, which keeps the stored token.
    const bool clear_sessions = jix::json_util::get_opt_bool(body, "/clear_sessions").value_or(false);
    const auto user_id = auth.user_or_err().user_id;

    jix::User user;
    try {
        user = jix::User::get_by_user_id(tx, user_id);
    } catch (const Error& e) {
        JIX_LOG("Error getting user session info for user_id={}: {}", user_id, e.what());
        throw Error("Unable to complete login");
    }
    std::vector<jix::Project> projects;
    try {
        projects = jix::Project::get_by_user_id(tx, user_id);
    } catch (const Error& e) {
        JIX_LOG("Error loading projects for login user_id={}: {}", user_id, e.what());
        throw Error("Unable to complete login");
    }

    // default_project stays the empty string and landing_project stays null when the stored ids
    // match none of the caller's projects, as happens for a user with no projects at all.
    json entries = json::array();
    std::string default_project;
    json landing_project = nullptr;
    for (const auto& project : projects) {
        entries.push_back({
            {"project_uuid", project.project_uuid},
            {"project_name", project.project_name},
            {"project_descr", project.project_descr ? json(*project.project_descr) : json(nullptr)},
            {"project_color", project.project_color},
            {"entity_uuid", project.entity_uuid},
            {"entity_name", project.entity_name},
        });
        if (project.project_id == user.default_project_id) default_project = project.project_uuid;
        if (user.login_landing_project_id == project.project_id) landing_project = project.project_uuid;
    }

    // All browsers of a user share one token; a new one is made only on request or when there is none yet.
    std::string token;
    if (user.session_token && !clear_sessions) {
        token = *user.session_token;
    } else {
        try {
            token = jix::Auth::generate_and_set_session_token(tx, user_id);
        } catch (const Error& e) {
            JIX_LOG("Error generating session token for user_id={}: {}", user_id, e.what());
            throw Error("Unable to complete login");
        }
    }

    // Flags keep the configuration's order; a null cfg gives an empty array rather than an error.
    json flags = json::array();
    if (cfg != nullptr) {
        for (const auto& flag : cfg->feature_flags) flags.push_back(flag);
    }
    return {
        {"token", token},
        {"email", user.email},
        {"projects", std::move(entries)},
        {"default_project", default_project},
        {"login_landing_project_uuid", landing_project},
        {"version", SERVER_VERSION},
        {"feature_flags", std::move(flags)},
        {"demo", demo_switch()},
    };
}

json LoginHandlers::get_is_admin(jix::db::Tx& tx, const jix::Auth& auth) {
    const auto user_id = auth.user_or_err().user_id;
    try {
        return {{"is_admin", jix::User::get_is_admin_by_user_id(tx, user_id)}};
    } catch (const Error& e) {
        JIX_LOG("Error getting is_admin for user_id={}: {}", user_id, e.what());
        throw Error("Failed to check permissions");
    }
}

json LoginHandlers::set_login_project(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user_id = auth.user_or_err().user_id;
    const auto project_uuid = jix::json_util::get_opt_string(body, "/project_uuid");
    std::optional<std::uint64_t> target;
    // An absent member gives no value and an empty text is handled the same way, so both leave
    // target empty and clear the stored landing project.
    if (project_uuid && !project_uuid->empty()) {
        // Only the caller's own projects may be chosen; clearing needs no check.
        for (const auto& project : jix::Project::get_by_user_id(tx, user_id)) {
            if (project.project_uuid == *project_uuid) {
                target = project.project_id;
                break;
            }
        }
        if (!target) throw Error("Project not found with UUID: " + *project_uuid);
    }
    jix::User::set_login_landing_project_id_by_user_id(tx, user_id, target);
    return json::object();
}

json LoginHandlers::version(jix::db::Tx& tx) {
    std::string login_msg;
    // Only a failing read becomes the error; it is logged and replaced by a fixed text.
    try {
        login_msg = jix::Settings::get_setting_with_default(tx, "login_msg", "Please Login Below");
    } catch (const Error& e) {
        JIX_LOG("Error loading login_msg setting: {}", e.what());
        throw Error("Failed to load settings");
    }
    return {{"version", SERVER_VERSION}, {"login_msg", login_msg}};
}

bool LoginHandlers::demo_switch() {
    const char* value = std::getenv("JIX_FLAGS_DEMO");
    if (value == nullptr) return false;
    const std::string_view text(value);
    if (text == "1") return true;
    // Any text other than "1" must be exactly four bytes to be compared, so "TRUE" and "tRuE" pass
    // while " true" and "yes" do not. Only ASCII A to Z are folded to lower case.
    if (text.size() != 4) return false;
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "true";
}

}  // namespace corvane
