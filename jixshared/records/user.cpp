/*
 * Reads and writes rows of the users table for login, administration and project preferences.
 * Readers fill a User through user_from_full_row or, in get_by_user_id, through an inline mapping
 * of a narrower column list; no record ever keeps the password. Writers bind their values straight
 * into single UPDATE or INSERT statements. store_as_new checks that the email is free before
 * inserting and then writes the new id back into the record. Failures log one task-log line and
 * throw a fixed Error text.
 */
#include "jixshared/records/user.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

// Reads a row of "user_id, email, passwd, session_token, default_project_id, entity_id, is_admin,
// login_landing_project_id"; the password column is skipped, a record never carries the stored password.
User user_from_full_row(const db::Row& row) {
    // is_admin is true only for a stored 1; a 0, a NULL or any other number reads as false. NULL
    // ids read as 0, while login_landing_project_id keeps NULL as nullopt.
    return User{
        .user_id = row.get_u64(0).value_or(0),
        .email = row.get_string(1).value_or(""),
        .session_token = row.get_string(3),
        .default_project_id = row.get_u64(4).value_or(0),
        .entity_id = row.get_u64(5).value_or(0),
        .is_admin = row.get_i64(6).value_or(0) == 1,
        .login_landing_project_id = row.get_u64(7),
    };
}

}  // namespace

User User::get_by_user_id(db::Tx& tx, std::uint64_t user_id) {
    std::optional<User> found;
    try {
        // This query has no passwd column, so from session_token on the indices are one lower than
        // in user_from_full_row.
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

// Any failure of get_by_user_id, an unknown user included, passes through unchanged. Only a found
// user who is not an admin yields "Unauthorized", logged together with `context`.
void User::ensure_admin(db::Tx& tx, std::uint64_t user_id, std::string_view context) {
    const User user = get_by_user_id(tx, user_id);
    if (user.is_admin) return;
    JIX_LOG("{}: unauthorized attempt (user_id={})", context, user_id);
    throw Error("Unauthorized");
}

bool User::get_is_admin_by_user_id(db::Tx& tx, std::uint64_t user_id) {
    try {
        const auto row = tx.query_first("SELECT is_admin FROM users WHERE user_id=?", user_id);
        // An unknown user_id is no error here and reads as not an admin. The flag is read as a
        // bool, whereas the record readers require exactly 1.
        return row && row->get_bool(0).value_or(false);
    } catch (const Error& e) {
        JIX_LOG("Could not User::get_is_admin_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to get user admin status");
    }
}

void User::set_default_project_by_user_id(db::Tx& tx, std::uint64_t user_id, std::uint64_t project_id) {
    try {
        // No affected-row count is checked, so an unknown user_id changes nothing and still
        // succeeds.
        tx.exec("UPDATE users SET default_project_id=? WHERE user_id=?", project_id, user_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not User::set_default_project_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to set default project for user");
    }
}

void User::set_login_landing_project_id_by_user_id(db::Tx& tx, std::uint64_t user_id,
                                                   std::optional<std::uint64_t> project_id) {
    try {
        // As above, an unknown user_id changes nothing and still succeeds.
        tx.exec("UPDATE users SET login_landing_project_id=? WHERE user_id=?", project_id, user_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not User::set_login_landing_project_id_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to set login project for user");
    }
}

// Builds a record for store_as_new: the id stays 0 until the user is stored, with no session and
// no landing project.
User User::make(std::string email, std::uint64_t default_project_id, std::uint64_t entity_id, bool is_admin) {
    return User{
        .user_id = 0,
        .email = std::move(email),
        .session_token = std::nullopt,
        .default_project_id = default_project_id,
        .entity_id = entity_id,
        .is_admin = is_admin,
        .login_landing_project_id = std::nullopt,
    };
}

std::uint64_t User::store_as_new(db::Tx& tx, std::string_view passwd_hash) {
    std::optional<db::Row> taken;
    try {
        // Checked before the INSERT, so an email that is already taken gets the vague "Invalid
        // request" instead of a database error, with the email itself going only to the task log.
        taken = tx.query_first("SELECT email FROM users WHERE email=?", email);
    } catch (const Error& e) {
        JIX_LOG("Could not User::store_as_new, unable to check email: {}", e.what());
        throw Error("Failed to create new user");
    }
    if (taken) {
        JIX_LOG("Could not User::store_as_new, email already exist: {}", taken->get_string(0).value_or(""));
        throw Error("Invalid request");
    }
    try {
        // login_landing_project_id is not inserted, so the new row holds the column's default.
        // is_admin is written as 0 or 1, the values the readers compare against.
        tx.exec(
            "INSERT INTO users (email, passwd, session_token, default_project_id, entity_id, is_admin) VALUES (?, ?, "
            "?, ?, ?, ?)",
            email, passwd_hash, session_token, default_project_id, entity_id, std::int64_t{is_admin ? 1 : 0});
    } catch (const db::DbError& e) {
        JIX_LOG("Could not User::store_as_new, unable to execute statement: {}", e.what());
        throw Error("Failed to create new user");
    }
    // An id of 0 counts as no id. user_id is written only after a nonzero id, so a failed store
    // leaves the record's id unchanged.
    const std::uint64_t id = tx.last_insert_id();
    if (id == 0) {
        JIX_LOG("Could not User::store_as_new, unable to get insert_id: None");
        throw Error("Failed to create new user");
    }
    user_id = id;
    return id;
}

std::vector<User> User::get_all(db::Tx& tx) {
    std::vector<User> users;
    try {
        // The password column is selected with the rest but never kept in the record.
        for (const auto& row : tx.query("SELECT user_id, email, passwd, session_token, default_project_id, entity_id, "
                                        "is_admin, login_landing_project_id\n                 FROM users ORDER BY "
                                        "email")) {
            users.push_back(user_from_full_row(row));
        }
    } catch (const Error& e) {
        JIX_LOG("Could not User::get_all, unable to execute statement: {}", e.what());
        throw Error("Failed to get users");
    }
    return users;
}

std::optional<User> User::get_by_email(db::Tx& tx, std::string_view email) {
    try {
        const auto row = tx.query_first(
            "SELECT user_id, email, passwd, session_token, default_project_id, entity_id, is_admin, "
            "login_landing_project_id FROM users WHERE email=?",
            email);
        // A missing row gives nullopt here, where get_by_user_id would throw.
        if (!row) return std::nullopt;
        return user_from_full_row(*row);
    } catch (const Error& e) {
        JIX_LOG("Could not User::get_by_email, unable to execute statement: {}", e.what());
        throw Error("Failed to get user");
    }
}

void User::set_passwd_by_user_id(db::Tx& tx, std::uint64_t user_id, std::string_view passwd_hash) {
    try {
        // The sessions opened with the old password end with it: the next login makes a new token.
        tx.exec("UPDATE users SET passwd=?, session_token=NULL WHERE user_id=?", passwd_hash, user_id);
    } catch (const db::DbError& e) {
        JIX_LOG("Could not User::set_passwd_by_user_id, unable to execute statement: {}", e.what());
        throw Error("Failed to set password for user");
    }
}

}  // namespace jix
