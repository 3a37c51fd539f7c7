/*
 * Stores a user-project membership as one insert, turning any database refusal into a logged Error
 * whose fixed text replaces the driver's message.
 */
#include "jixshared/records/user2project.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

void User2Project::store_as_new(db::Tx& tx) const {
    try {
        tx.exec("INSERT INTO users2projects (user_id, project_id) VALUES (?, ?)", user_id, project_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not User2Project::assign_user_to_project, unable to execute statement: {}", e.what());
        throw Error("Failed to assign user to project");
    }
}

}  // namespace jix
