// The user group: list the users, create one (an administrator, member of one project of its entity), show one,
// set one's password.
#pragma once

#include <CLI/CLI.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>

#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"

namespace jixadm {

struct CommandLine;

struct UserArgs {
    // user create
    std::string email;
    std::string passwd;
    boost::uuids::uuid project_uuid{};
    std::string entity_uuid;  // as typed; not checked to be a UUID
    // user details, user passwd (with passwd above)
    std::uint64_t user_id = 0;
};

struct UserCommands {
    // Adds the user group (list, create, details, passwd) to `root`, bound to `out`; returns the group.
    static CLI::App* user_cmd(CLI::App& root, UserArgs& out);
    // Takes a connection and a transaction, runs the chosen subcommand and commits. Returns 1 after printing the
    // group's help when no subcommand was named. Throws jix::Error when the command fails; nothing is committed.
    static int user_match(const CommandLine& cl, jix::db::Pool& pool);

    static void list(jix::db::Tx& tx);
    // Creates an administrator whose default project is the given one; the project must belong to the given
    // entity. Throws "No project", "Entity not found", "Project does not belong to entity", "Invalid request" (the
    // e-mail is taken) and the record operations' errors.
    static void create(jix::db::Tx& tx, const UserArgs& args);
    // Shows the user; whether it has a session token is shown, never the token.
    static void details(jix::db::Tx& tx, const UserArgs& args);
    static void passwd(jix::db::Tx& tx, const UserArgs& args);
};

}  // namespace jixadm
