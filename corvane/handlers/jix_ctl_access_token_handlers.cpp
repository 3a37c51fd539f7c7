// Access tokens for the browser's users.
#include <string>

#include "corvane/handlers/jix_ctl_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::Error;
using jix::Project;
using nlohmann::json;

// Each lookup or creation failure is logged with its cause and then thrown again as a fixed
// message, so the underlying error text never reaches the caller.
json JixCtlHandlers::get_access_token(jix::db::Tx& tx, const jix::Auth& auth, const json& body) {
    const auto user = auth.user_or_err();
    const auto project_uuid = jix::json_util::get_string(body, "/project_uuid", "get_access_token");
    const auto comment = jix::json_util::get_string(body, "/comment", "get_access_token");

    jix::ProjectRef project;
    // "-" stands for the caller's default project. Any other text is looked up only among the
    // projects the caller belongs to.
    if (project_uuid == "-") {
        try {
            project = Project::get_default_by_user_id(tx, user.user_id);
            // A token acts in its project without a further check of the user, so the default project counts only
            // while the user still belongs to it, like any other project.
            if (Project::get_project_by_uuid_and_user_id(tx, user.user_id, project.project_uuid).project_id !=
                project.project_id)
                throw Error("Project not found or access denied");
        } catch (const Error& e) {
            JIX_LOG("get_access_token: failed to load default project for user_id {}: {}", user.user_id, e.what());
            // A missing default project and a lost membership both end in this same message; the
            // difference appears only in the task log.
            throw Error("Failed to load project");
        }
    } else {
        try {
            project = Project::get_project_by_uuid_and_user_id(tx, user.user_id, project_uuid);
        } catch (const Error& e) {
            JIX_LOG("get_access_token: failed to load project '{}' for user_id {}: {}", project_uuid, user.user_id,
                    e.what());
            throw Error("Failed to load project");
        }
    }

    std::string token;
    try {
        // The token is tied to both the user and the resolved project id.
        token = jix::Auth::create_access_token(tx, user.user_id, project.project_id, comment);
    } catch (const Error& e) {
        JIX_LOG("get_access_token: failed to create access token for user_id {} project_id {}: {}", user.user_id,
                project.project_id, e.what());
        throw Error("Failed to create access token");
    }
    // The reply names the project actually used, so a caller that sent "-" learns which project
    // that resolved to.
    return {{"token", std::move(token)}, {"name", project.project_name}, {"uuid", project.project_uuid}};
}

}  // namespace corvane
