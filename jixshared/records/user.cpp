#include "jixshared/records/user.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

User User::get_by_user_id(db::Tx& tx, std::uint64_t user_id) {
    std::optional<User> found;
    try {
        const auto row = tx.query_first(
            "SELECT user_id, email, session_token, default_project_id, entity_id, is_admin, login_landing_project_id "
            "FROM users WHERE user_id=?",
            user_id);
        if (row) {
            found = User{
                .user_id = row->get_u64(0).value_or(0),
                .email = row->get_string(1).value_or(""),
                .session_token = row->get_string(2),
                .default_project_id = row->get_u64(3).value_or(0),
                .entity_id = row->get_u64(4).value_or(0),
                .is_admin = row->get_i64(5).value_or(0) == 1,
                .login_landing_project_id = row->get_u64(6),
            };
        }
    } catch (const Error& e) {
        JIX_LOG("Could not User::get_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get user");
    }
    // Callers pass the id of the user authenticated for the same request, so a missing row means the account was
    // removed meanwhile.
    if (!found) {
        JIX_LOG("Could not User::get_by_user_id, unknown user_id: {}", user_id);
        throw Error("User not found");
    }
    return *found;
}

void User::ensure_admin(db::Tx& tx, std::uint64_t user_id, std::string_view context) {
    const User user = get_by_user_id(tx, user_id);
    if (user.is_admin) return;
    JIX_LOG("{}: unauthorized attempt (user_id={})", context, user_id);
    throw Error("Unauthorized");
}

bool User::get_is_admin_by_user_id(db::Tx& tx, std::uint64_t user_id) {
    try {
        const auto row = tx.query_first("SELECT is_admin FROM users WHERE user_id=?", user_id);
        return row && row->get_bool(0).value_or(false);
    } catch (const Error& e) {
        JIX_LOG("Could not User::get_is_admin_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get user admin status");
    }
}

void User::set_default_project_by_user_id(db::Tx& tx, std::uint64_t user_id, std::uint64_t project_id) {
    try {
        tx.exec("UPDATE users SET default_project_id=? WHERE user_id=?", project_id, user_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not User::set_default_project_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to set default project for user");
    }
}

void User::set_login_landing_project_id_by_user_id(db::Tx& tx, std::uint64_t user_id,
                                                   std::optional<std::uint64_t> project_id) {
    try {
        tx.exec("UPDATE users SET login_landing_project_id=? WHERE user_id=?", project_id, user_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not User::set_login_landing_project_id_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to set login project for user");
    }
}

}  // namespace jix
