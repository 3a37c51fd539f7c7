#include "jixshared/records/entity.hpp"

#include <optional>

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

Entity Entity::get_by_id(db::Tx& tx, std::uint64_t entity_id) {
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

}  // namespace jix
