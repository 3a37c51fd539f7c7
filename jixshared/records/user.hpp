// A user account (table `users`): the e-mail it signs in with, its session, its entity and the projects it lands in.
// The password hash lives in the same row but is never read here (see auth/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct User {
    std::uint64_t user_id = 0;
    // Unique across users.
    std::string email;
    // The current browser session's token; a secret, never to be logged.
    std::optional<std::string> session_token;
    std::uint64_t default_project_id = 0;
    std::uint64_t entity_id = 0;
    // True exactly when the stored value is 1.
    bool is_admin = false;
    // The project a login opens in, when the user chose one.
    std::optional<std::uint64_t> login_landing_project_id;

    // The user with this id (ids are not scoped; callers pass the id of the authenticated caller). Throws
    // "User not found" when there is no such user, "Failed to get user" when the database fails (one task-log line
    // either way).
    static User get_by_user_id(db::Tx& tx, std::uint64_t user_id);
    // Returns when the user is an administrator. Otherwise writes "<context>: unauthorized attempt (user_id=<id>)"
    // to the task log and throws "Unauthorized"; `context` names the caller (the handler's name). The lookup's own
    // failures are those of get_by_user_id.
    static void ensure_admin(db::Tx& tx, std::uint64_t user_id, std::string_view context);
    // True when the user exists and its stored flag is not 0; an unknown user is no administrator (false, no
    // error). Throws "Failed to get user admin status" (one task-log line) when the database fails.
    static bool get_is_admin_by_user_id(db::Tx& tx, std::uint64_t user_id);
    // Sets the user's default project; an unknown user id changes nothing. Throws "Failed to set default project
    // for user" (one task-log line) when the database fails, also for a project id that does not exist.
    static void set_default_project_by_user_id(db::Tx& tx, std::uint64_t user_id, std::uint64_t project_id);
    // Sets the project a login opens in, or clears it (NULL) when `project_id` is absent. Throws "Failed to set
    // login project for user" (one task-log line) when the database fails.
    static void set_login_landing_project_id_by_user_id(db::Tx& tx, std::uint64_t user_id,
                                                        std::optional<std::uint64_t> project_id);

    // A new user in memory only: user_id 0, no session token and no landing project. The password is not part of
    // the record; store_as_new takes its stored form.
    static User make(std::string email, std::uint64_t default_project_id, std::uint64_t entity_id, bool is_admin);
    // Inserts the user with `passwd_hash` (the stored form of its password, never the password itself) and no
    // session token, writes the new id into user_id and returns it. Throws "Invalid request" when the e-mail is
    // already taken (nothing inserted), "Failed to create new user" when a statement fails or yields no id (one
    // task-log line each). Membership in the default project is the caller's next step (User2Project).
    std::uint64_t store_as_new(db::Tx& tx, std::string_view passwd_hash);

    // Every user, ordered by e-mail. Throws "Failed to get users" (one task-log line) when the database fails.
    static std::vector<User> get_all(db::Tx& tx);
    // The user with this e-mail, or nullopt. Throws "Failed to get user" (one task-log line) when the database fails.
    static std::optional<User> get_by_email(db::Tx& tx, std::string_view email);
    // Replaces the stored password of the user with `passwd_hash` and, in the same statement, clears the session
    // token, which ends every session of the user; an unknown id changes nothing. Throws "Failed to set password for
    // user" (one task-log line) when the database fails.
    static void set_passwd_by_user_id(db::Tx& tx, std::uint64_t user_id, std::string_view passwd_hash);
};

}  // namespace jix
