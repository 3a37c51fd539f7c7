// A tenant of the installation (table `entities`): its name, its unique domain and how its users sign in. Every
// project, user and cluster belongs to exactly one entity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // A new entity in memory only: the given name and domain, a fresh random UUID, entity_id 0 and auth_method 0.
    static Entity make(std::string entity_name, std::string domain);
    // Inserts the entity, writes the new id into entity_id and returns it. Throws "Failed to store new entity" (one
    // task-log line) when the insert fails (a domain already taken included) or yields no id.
    std::uint64_t store_as_new(db::Tx& tx);

    // Every entity, ordered by name. Throws "Failed to get entities" (one task-log line) when the database fails.
    static std::vector<Entity> get_all(db::Tx& tx);
    // The entity with this domain, or nullopt when there is none. Throws "Failed to load entity" (one task-log
    // line) when the database fails.
    static std::optional<Entity> get_by_domain(db::Tx& tx, std::string_view domain);
    // The entity with this UUID text, looked up as given (any text; one that is no UUID simply matches nothing).
    // Throws "Entity not found" unless exactly one row matches, "Failed to get entity" when the database fails (one
    // task-log line either way).
    static Entity get_by_entity_uuid(db::Tx& tx, std::string_view entity_uuid);
};

}  // namespace jix
