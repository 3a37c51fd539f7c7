// Methods for programs that act for a user without signing in: the browser method that hands out access tokens.
#pragma once

#include <nlohmann/json.hpp>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct JixCtlHandlers {
    // w_get_access_token: `/project_uuid` (a project the caller is a member of, or "-" for the caller's default
    // project, which the caller must still be a member of) and `/comment` (stored as sent). Creates a token valid
    // for 365 days and returns {"name", "token", "uuid"} (the project's name and UUID). Throws "Failed to load
    // project" for any other project and "Failed to create access token" when it cannot be stored (a comment
    // longer than 1024 characters included).
    static nlohmann::json get_access_token(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
