// A container registry of a project (table `container_registries`): where the cluster nodes pull a container unit's
// image from, and with which credentials. Registries are never deleted: they are deactivated, and can be activated
// again. Container unit versions point to one by its numeric id.
//
// Scoping, which callers rely on:
//   get_by_project_id, get_by_container_registry_uuid   the given project (the caller's) and active registries only:
//                                                        another project's registry, or an inactive one, reads
//                                                        exactly like an unknown one
//   get_uuid_by_id                                       none: any registry, active or not, of any project (a unit
//                                                        version keeps showing the registry it was built with)
//   deactivate, activate                                 the record's own id and project id together
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct ContainerRegistry {
    std::string container_registry_name;
    // 0 for a registry not read from the database.
    std::uint64_t container_registry_id = 0;
    std::string container_registry_uuid;
    std::string url;
    std::uint64_t project_id = 0;
    // Credentials for the registry, stored as sent. A NULL column (only written by tools outside this system) reads
    // as the empty text.
    std::string user;
    std::string passwd;
    // The access method, stored as sent.
    std::string method;
    bool is_active = false;

    bool operator==(const ContainerRegistry&) const = default;

    // The active registries of the project, in the order the database returns them. Throws "Failed to get container
    // registries" (one task-log line) when the database fails.
    static std::vector<ContainerRegistry> get_by_project_id(db::Tx& tx, std::uint64_t project_id);
    // The active registry with this UUID in the project. Throws "Failed to get container registry" (one task-log
    // line) unless exactly one row matches, and when the database fails: the two read alike to the caller. With
    // `lock` the row is read with a lock and held until the transaction ends, for a change that keeps some of its
    // values: a change of the registry under way is waited for and then seen, and a later one waits.
    static ContainerRegistry get_by_container_registry_uuid(db::Tx& tx, std::string_view container_registry_uuid,
                                                            std::uint64_t project_id, bool lock = false);
    // The registry with this UUID in the project, active or not (what a restore looks for). Throws "Failed to get
    // container registry" (one task-log line) unless exactly one row matches, and when the database fails.
    static ContainerRegistry get_by_uuid_any_state(db::Tx& tx, std::string_view container_registry_uuid,
                                                   std::uint64_t project_id);
    // The UUID of the registry with this id, whatever its project or state; nullopt when there is no such row.
    // Throws "Failed to get container registry" (one task-log line) when the database fails.
    static std::optional<std::string> get_uuid_by_id(db::Tx& tx, std::uint64_t container_registry_id);

    // Inserts the registry with its name, UUID, URL, credentials, method, project and active flag. The new id is not
    // read back. Throws "Failed to store new container registry" (one task-log line).
    void store_as_new(db::Tx& tx) const;
    // Rewrites name, URL, user, password and method by id; UUID, project and active flag stay. Throws "Failed to
    // store container registry" (one task-log line).
    void store(db::Tx& tx) const;
    // Clears or sets the active flag of the row with this record's id and project id; a row of another project is
    // left alone without an error. Throw "Failed to deactivate container registry" or "Failed to activate container
    // registry" (one task-log line).
    void deactivate(db::Tx& tx) const;
    void activate(db::Tx& tx) const;

    // {"container_registry_name", "container_registry_uuid", "is_active", "method", "passwd", "url", "user"}: the
    // password in clear (the nodes need it), the ids left out.
    nlohmann::json to_json() const;
};

}  // namespace jix
