// The browser methods on the projects of the caller's tenant: creation, the caller's list, the status view, the
// default project, colour, name and description, and the two per-project defaults (local management pages and the
// cluster reboot schedule).
//
// Each handler runs on the request's transaction, which the pipeline commits when the handler returns and rolls
// back when it throws; every jix::Error thrown carries the short text the client is shown. The caller is a user
// (the method table has checked it). A required argument that is missing or of the wrong kind throws "Invalid
// Input".
//
// Scope of the project a request names by UUID:
//   set_default_project            the caller's entity and the caller's membership
//   set_project_color              the caller's entity
//   get/set_project_lmp_default,
//   update_project                 the caller's membership (and the caller's entity in the statements)
//   get/set_project_crs_default    the caller's current project (no UUID)
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct ProjectHandlers {
    // w_create_project: `/project_name`, optional `/project_description` and `/project_color` (stored as sent,
    // "#9E9E9E" when absent). Creates the project in the caller's entity and makes the caller a member. Returns the
    // project's JSON form. Throws "Failed to get entity", "Entity not found", "Failed to create project", "Failed to
    // assign user to project".
    static nlohmann::json create_project(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_projects: {"projects": the caller's projects}. Throws "Failed to load projects".
    static nlohmann::json get_projects(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_project_status: `/project_uuids` (texts, not looked up). {"project_status": [{"issues", "project_uuid"}]},
    // one entry per text with new demonstration issues. Reads no table.
    static nlohmann::json get_project_status(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_default_project: `/project_uuid` (absent, not a text or empty: "Invalid request"), a project of the
    // caller's entity of which the caller is a member ("No project" for an unknown UUID, "Project not found"
    // otherwise). Returns {"default_project_id", "default_project_uuid"}.
    static nlohmann::json set_default_project(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_project_color: `/project_uuid`, `/project_color` ("#" and 6 or 8 hexadecimal digits, else "Invalid
    // color format, must be hex like #RRGGBB"). A project outside the caller's entity is "Project not found" and
    // keeps its colour. Returns {}.
    static nlohmann::json set_project_color(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_project_lmp_default: `/project_uuid` of a project the caller is a member of ("Project not found").
    // Returns {"lmp_enabled_default"}. Throws "Failed to get project LMP default".
    static nlohmann::json get_project_lmp_default(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_project_lmp_default: `/project_uuid` (a membership and a project of the caller's entity, else "Project
    // not found"), `/lmp_enabled_default`. Returns {"lmp_enabled_default"}: the value stored. Throws "Failed to set
    // project LMP default".
    static nlohmann::json set_project_lmp_default(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_get_project_crs_default: the reboot defaults of the caller's current project. Throws "Failed to get project
    // CRS default".
    static nlohmann::json get_project_crs_default(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_set_project_crs_default: the three defaults (non-negative integers, no range check beyond what the 32-bit
    // columns hold). Returns {"status": "success"}. Throws "Failed to set project CRS default".
    static nlohmann::json set_project_crs_default(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
    // w_update_project: `/project_uuid` (a membership, else "Project not found"), `/project_name`,
    // `/project_description` (an empty text is stored empty). Returns {"status": "success"}. Throws "Failed to
    // update project".
    static nlohmann::json update_project(jix::db::Tx& tx, const jix::Auth& auth, const nlohmann::json& body);
};

}  // namespace corvane
