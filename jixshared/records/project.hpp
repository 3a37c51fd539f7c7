// A project of an entity (table `projects`): the unit that clusters, units and workloads belong to and that users
// are members of. The same row also holds the project's default cluster reboot schedule, which only
// project_reboot_schedule.hpp reads and writes.
//
// Scoping, which handlers rely on:
//   get_by_uuid, get_by_id, set_color_by_uuid       none: any project of any entity (callers that need it compare
//                                                   the entity themselves)
//   get_by_user_id, get_project_by_uuid_and_user_id the user's membership in `users2projects`
//   get_lmp_enabled_default_by_uuid,
//   set_lmp_enabled_default_by_uuid                 the project's UUID and the caller's entity id together
//   update_by_id                                    the numeric id the caller resolved beforehand
//   get_default_by_user_id                          the user's own `default_project_id`
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/entity.hpp"

namespace jix {

// The few columns the membership and default-project lookups answer with.
struct ProjectRef {
    std::uint64_t project_id = 0;
    std::string project_name;
    std::string project_uuid;

    bool operator==(const ProjectRef&) const = default;
};

struct Project {
    // 0 until store_as_new has inserted the row.
    std::uint64_t project_id = 0;
    std::string project_name;
    std::string project_uuid;
    std::optional<std::string> project_descr;
    std::string project_color;
    // The owning entity, copied from it.
    std::uint64_t entity_id = 0;
    std::string entity_name;
    std::string entity_uuid;
    // The project's default for local management pages; a cluster's own override can replace it.
    bool lmp_enabled_default = false;

    // The colour a project gets when its creator chose none.
    static constexpr std::string_view DEFAULT_COLOR = "#9E9E9E";

    // A new project of `entity`, in memory only: a fresh random UUID, `color` or DEFAULT_COLOR when absent (not
    // validated here), project_id 0 and lmp_enabled_default false. The description is kept as given.
    static Project make(const Entity& entity, std::string name, std::optional<std::string> descr,
                        std::optional<std::string> color);

    // Inserts the project with its reboot defaults at 0, 0, 0, writes the new id into project_id and returns it.
    // Throws "Failed to create project" (one task-log line) when the insert fails or yields no id.
    std::uint64_t store_as_new(db::Tx& tx);

    // The project with this UUID, of whichever entity. Throws "No project" unless exactly one row matches,
    // "Failed to get project" when the database fails (one task-log line either way).
    static Project get_by_uuid(db::Tx& tx, std::string_view project_uuid);
    // The id of the project with this UUID when it belongs to `entity_id`: the one way to scope a project UUID from
    // the browser to the caller's tenant. A project of another entity is no project to the caller: throws "No
    // project" for it as for an unknown UUID, so a caller cannot learn about another tenant's projects by guessing
    // their UUIDs; "Failed to get project" when the database fails.
    static std::uint64_t get_id_by_uuid_in_entity(db::Tx& tx, std::string_view project_uuid, std::uint64_t entity_id);
    // The project with this id, of whichever entity; the same failures as get_by_uuid.
    static Project get_by_id(db::Tx& tx, std::uint64_t project_id);
    // Every project the user is a member of, in the order the database returns them (possibly none). Throws
    // "Failed to get projects" (one task-log line) when the database fails.
    static std::vector<Project> get_by_user_id(db::Tx& tx, std::uint64_t user_id);
    // Every project of the entity, lowest project_id first (possibly none). Throws "Failed to load projects" (one
    // task-log line) when the database fails.
    static std::vector<Project> get_by_entity_id(db::Tx& tx, std::uint64_t entity_id);

    // The project with this UUID when the user is a member of it. Throws "Project not found or access denied" for
    // an unknown UUID and for a project the user is no member of alike; a database failure is passed on as the
    // client's DbError. Neither is logged.
    static ProjectRef get_project_by_uuid_and_user_id(db::Tx& tx, std::uint64_t user_id, std::string_view project_uuid);
    // The user's default project. Throws "Default project not found for user" (not logged) when the user or the
    // project is missing; a database failure is passed on as the client's DbError.
    static ProjectRef get_default_by_user_id(db::Tx& tx, std::uint64_t user_id);

    // The project's local-management-page default, when the project belongs to `entity_id`. Throws "No project"
    // (not logged) otherwise, "Failed to get project LMP default" (one task-log line) when the database fails.
    static bool get_lmp_enabled_default_by_uuid(db::Tx& tx, std::string_view project_uuid, std::uint64_t entity_id);
    // Sets that default on the project when it belongs to `entity_id`; any other UUID changes nothing and is no
    // error. Throws "Failed to set project LMP default" (one task-log line) when the database fails.
    static void set_lmp_enabled_default_by_uuid(db::Tx& tx, bool enabled, std::string_view project_uuid,
                                                std::uint64_t entity_id);
    // Sets the colour of the project with this UUID, whichever entity owns it; the caller checks both the colour's
    // form and that the caller may change the project. An unknown UUID changes nothing. A database failure is passed
    // on as the client's DbError.
    static void set_color_by_uuid(db::Tx& tx, std::string_view color, std::string_view project_uuid);
    // Renames the project and replaces its description (absent stores NULL). An unknown id changes nothing. Throws
    // "Failed to update project" (one task-log line) when the database fails.
    static void update_by_id(db::Tx& tx, std::uint64_t project_id, std::string_view name,
                             const std::optional<std::string>& descr);

    // {"entity_name", "entity_uuid", "project_color", "project_descr" (null when absent), "project_name",
    // "project_uuid"}: the form the project handlers send.
    nlohmann::json to_json() const;
};

}  // namespace jix
