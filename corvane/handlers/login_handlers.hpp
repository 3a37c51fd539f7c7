// The browser methods of signing in (w_login, w_get_is_admin, w_set_login_project) and the version method (_ver),
// which tells the login page which server it talks to and what message to show.
//
// Each handler runs on the request's transaction, which the pipeline commits when the handler returns and rolls
// back when it throws; every jix::Error thrown carries the short text the client is shown. The browser handlers
// expect a user caller (the method table has already checked it; a node caller gets "Auth Error").
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

// The server's version, as _ver and the login reply show it.
inline constexpr std::string_view SERVER_VERSION = JIX_VERSION;

struct LoginHandlers {
    // w_login: the caller's session token (kept, or made and stored when the user has none or `/clear_sessions` is
    // the JSON value true, which ends the user's other sessions), e-mail, projects, default and landing project,
    // version, the feature flags of `cfg` (none when `cfg` is null) and the demo switch of JIX_FLAGS_DEMO. Throws
    // "Unable to complete login" (one task-log line) when the user row, the project list or the token cannot be had.
    static nlohmann::json login(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body,
                                const jix::JixCfg* cfg);
    // w_get_is_admin: {"is_admin": bool}. Throws "Failed to check permissions" (one task-log line).
    static nlohmann::json get_is_admin(jix::db::Tx& tx, const jix::Auth& auth);
    // w_set_login_project: stores `/project_uuid` (one of the caller's projects, compared byte for byte) as the
    // project to open after login, or clears it when the member is absent, not a text or empty. Returns {}. Throws
    // "Project not found with UUID: <uuid>", "Failed to get projects" or "Failed to set login project for user".
    static nlohmann::json set_login_project(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);

    // _ver: {"login_msg": the "login_msg" setting or "Please Login Below", "version": SERVER_VERSION}. Needs no
    // caller. Throws "Failed to load settings" (logged) when the settings cannot be read.
    static nlohmann::json version(jix::db::Tx& tx);

    // The demo switch, read from the environment on every call: true when JIX_FLAGS_DEMO is "1" or "true" in any
    // letter case, false otherwise (also when unset).
    static bool demo_switch();
};

}  // namespace corvane
