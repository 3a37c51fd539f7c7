/*
 * Loads and stores rows of the entities table: by id, by UUID, by domain, all of them, and
 * inserting one built by make. Every SELECT lists the same five columns in the same order, and
 * rows are decoded by position (entity_from_row, and an inline copy of it in get_by_id). Lookups
 * by id and UUID throw when there is not exactly one row, while the lookup by domain returns
 * nullopt instead. A database error is logged with the driver's text and rethrown as an Error
 * carrying a fixed message.
 */
#include "jixshared/records/entity.hpp"

#include <optional>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/random.hpp"

namespace jix {
namespace {

// Reads a row of "entity_id, entity_name, domain, auth_method, entity_uuid".
Entity entity_from_row(const db::Row& row) {
    // Positions 0 to 4 must follow the column order of the SELECTs; NULL columns read as 0 or
    // empty text.
    return Entity{
        .entity_id = row.get_u64(0).value_or(0),
        .entity_name = row.get_string(1).value_or(""),
        .domain = row.get_string(2).value_or(""),
        .auth_method = row.get_u64(3).value_or(0),
        .entity_uuid = row.get_string(4).value_or(""),
    };
}

}  // namespace

Entity Entity::get_by_id(db::Tx& tx, std::uint64_t entity_id) {
    // found stays empty for zero rows and for several, so the single check after the try covers
    // both. That check sits outside the try, so "Entity not found" is not caught there and turned
    // into "Failed to get entity".
    std::optional<Entity> found;
    try {
        const auto rows =
            tx.query("SELECT entity_id, entity_name, domain, auth_method, entity_uuid FROM entities WHERE entity_id=?",
                     entity_id);
        // Several rows cannot happen on the primary key; should they ever, the id is as unusable as an unknown one.
        if (rows.size() == 1) {
            const auto& row = rows.front();
            found = Entity{
                .entity_id = row.get_u64(0).value_or(0),
                .entity_name = row.get_string(1).value_or(""),
                .domain = row.get_string(2).value_or(""),
                .auth_method = row.get_u64(3).value_or(0),
                .entity_uuid = row.get_string(4).value_or(""),
            };
        }
    } catch (const Error& e) {
        // A failed statement, or a stored value this record cannot hold: either way the caller gets no entity.
        JIX_LOG("Could not Entity::get_by_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get entity");
    }
    if (!found) {
        JIX_LOG("Could not Entity::get_by_id, unknown entity_id: {}", entity_id);
        throw Error("Entity not found");
    }
    return *found;
}

// entity_id 0 marks an entity that has not been stored; store_as_new fills in the real id.
Entity Entity::make(std::string entity_name, std::string domain) {
    return Entity{
        .entity_id = 0,
        .entity_name = std::move(entity_name),
        .domain = std::move(domain),
        .auth_method = 0,
        .entity_uuid = random::uuid_v4(),
    };
}

std::uint64_t Entity::store_as_new(db::Tx& tx) {
    try {
        // entity_id is left out of the insert, so the database generates it.
        tx.exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES (?, ?, ?,?)", entity_name,
                domain, auth_method, entity_uuid);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not Entity::store_as_new, unable to execute statement: {}", e.what());
        throw Error("Failed to store new entity");
    }
    // This call is outside the try, so an Error thrown by it reaches the caller unchanged.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        // The connection reports no generated id as 0.
        JIX_LOG("Could not Entity::store_as_new, unable to get insert_id: None");
        throw Error("Failed to store new entity");
    }
    // The id is written only once the insert and the id read have both succeeded; after any throw
    // the object still holds 0.
    entity_id = id;
    return id;
}

std::vector<Entity> Entity::get_all(db::Tx& tx) {
    std::vector<Entity> entities;
    try {
        // If a row fails to decode partway through, the rows collected so far are dropped and the
        // caller only gets the Error.
        for (const auto& row :
             tx.query("SELECT entity_id, entity_name, domain, auth_method, entity_uuid FROM entities ORDER BY "
                      "entity_name")) {
            entities.push_back(entity_from_row(row));
        }
    } catch (const Error& e) {
        JIX_LOG("Could not entity::get_all, unable to execute statement: {}", e.what());
        throw Error("Failed to get entities");
    }
    return entities;
}

std::optional<Entity> Entity::get_by_domain(db::Tx& tx, std::string_view domain) {
    try {
        const auto row = tx.query_first(
            "SELECT entity_id, entity_name, domain, auth_method, entity_uuid FROM entities WHERE domain = ?", domain);
        // query_first keeps the first matching row; because domains are unique there is at most
        // one.
        if (!row) return std::nullopt;
        return entity_from_row(*row);
    } catch (const Error& e) {
        JIX_LOG("Could not Entity::get_by_domain, unable to execute statement: {}", e.what());
        throw Error("Failed to load entity");
    }
}

Entity Entity::get_by_entity_uuid(db::Tx& tx, std::string_view entity_uuid) {
    std::optional<Entity> found;
    try {
        const auto rows = tx.query(
            "SELECT entity_id, entity_name, domain, auth_method, entity_uuid\n            FROM entities\n         "
            "   WHERE entity_uuid=?",
            entity_uuid);
        if (rows.size() == 1) found = entity_from_row(rows.front());
    } catch (const Error& e) {
        JIX_LOG("Could not Entity::get_by_entity_uuid, unable to execute statement: {}", e.what());
        throw Error("Failed to get entity");
    }
    if (!found) {
        // The UUID is quoted in the log so that empty or blank text stays visible.
        JIX_LOG("Could not Entity::get_by_entity_uuid, unknown entity_uuid: \"{}\"", entity_uuid);
        throw Error("Entity not found");
    }
    return *found;
}

}  // namespace jix
