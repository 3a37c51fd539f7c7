// A tenant of the installation (table `entities`): its name, its unique domain and how its users sign in. Every
// project, user and cluster belongs to exactly one entity.
#pragma once

#include <cstdint>
#include <string>

#include "jixshared/db/client.hpp"

namespace jix {

struct Entity {
    std::uint64_t entity_id = 0;
    std::string entity_name;
    // Unique across entities.
    std::string domain;
    std::uint64_t auth_method = 0;
    std::string entity_uuid;

    // The entity with id `entity_id`; ids are not scoped, so any entity is found. Throws "Entity not found" when
    // the lookup does not give exactly one row, "Failed to get entity" when the database fails (one task-log line
    // either way).
    static Entity get_by_id(db::Tx& tx, std::uint64_t entity_id);
};

}  // namespace jix
