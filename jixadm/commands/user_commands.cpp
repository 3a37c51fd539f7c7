/*
 * Builds the `user` command group and carries out its four subcommands against the database.
 * user_cmd registers list, create, details and passwd on the parser and binds all their positional
 * arguments into one shared UserArgs. After parsing, user_match reads which subcommand was chosen,
 * opens one transaction on a pooled connection and hands it to the matching handler. Each handler
 * works only through that transaction, and user_match commits only after the handler returns, so a
 * handler that throws leaves nothing committed.
 */
#include "jixadm/commands/user_commands.hpp"

#include <fmt/format.h>

#include <boost/uuid/uuid_io.hpp>
#include <cstdio>

#include "jixadm/commands/command_line.hpp"
#include "jixadm/commands/say.hpp"
#include "jixshared/auth/password_hash.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/records/user2project.hpp"
#include "jixshared/util/error.hpp"

namespace jixadm {
CLI::App* UserCommands::user_cmd(CLI::App& root, UserArgs& out) {
    auto* user = root.add_subcommand("user", "");
    // Zero or one subcommand is accepted, so a bare `user` parses and is answered with the group's
    // help in user_match.
    user->require_subcommand(0, 1);
    user->add_subcommand("list", "List all users");
    auto* create = user->add_subcommand("create", "Create a new user");
    jix::JixArg::pos_email(*create, out.email);
    jix::JixArg::pos_passwd(*create, out.passwd);
    jix::JixArg::pos_proj_uuid(*create, out.project_uuid);
    jix::JixArg::pos_entity_uuid(*create, out.entity_uuid);
    auto* details = user->add_subcommand("details", "Display details of a user");
    jix::JixArg::pos_user_id(*details, out.user_id);
    auto* passwd = user->add_subcommand("passwd", "Set a user's password");
    jix::JixArg::pos_user_id(*passwd, out.user_id);
    jix::JixArg::pos_passwd(*passwd, out.passwd);
    return user;
}

int UserCommands::user_match(const CommandLine& cl, jix::db::Pool& pool) {
    auto lease = pool.acquire();
    // One transaction covers the whole subcommand, so create's user row and its membership row are
    // committed together or not at all.
    jix::db::Tx tx(*lease);
    const std::string command = CommandLine::chosen_subcommand(*cl.user_group);
    if (command == "list") {
        list(tx);
    } else if (command == "create") {
        create(tx, cl.user);
    } else if (command == "details") {
        details(tx, cl.user);
    } else if (command == "passwd") {
        passwd(tx, cl.user);
    } else {
        // Reached only when no subcommand was named; it returns before tx.commit, so nothing is
        // committed.
        return cl.print_group_help(*cl.user_group);
    }
    tx.commit();
    return 0;
}

void UserCommands::list(jix::db::Tx& tx) {
    for (const auto& user : jix::User::get_all(tx)) {
        say("{}:\n", user.email);
        say("  ID    {}\n", user.user_id);
    }
}

void UserCommands::create(jix::db::Tx& tx, const UserArgs& args) {
    // The project is looked up by its UUID in text form, while the entity UUID is passed on
    // exactly as typed.
    const std::string project_uuid = boost::uuids::to_string(args.project_uuid);
    const auto project = jix::Project::get_by_uuid(tx, project_uuid);
    const auto entity = jix::Entity::get_by_entity_uuid(tx, args.entity_uuid);
    // A user of one tenant with its default project in another would see that tenant's project at every login.
    if (project.entity_id != entity.entity_id) {
        JIX_LOG("Project {} belongs to entity_id {}, not to entity {} (entity_id {})", project_uuid, project.entity_id,
                entity.entity_uuid, entity.entity_id);
        throw jix::Error("Project does not belong to entity");
    }
    const std::string hash = jix::password_hash::hash_password_argon2(args.passwd);
    auto user = jix::User::make(args.email, project.project_id, entity.entity_id, true);
    // The user row must be stored first: the membership row below is built from user.user_id,
    // which is read after this call.
    user.store_as_new(tx, hash);
    // The membership row makes the default project one the user belongs to; Auth's access-token
    // check and its `_project_uuid` switch both join users2projects and accept nothing without it.
    jix::User2Project{.user_id = user.user_id, .project_id = project.project_id}.store_as_new(tx);
    say("New User\n");
    say("  Email              : {}\n", user.email);
    say("  Default Project ID : {}\n", user.default_project_id);
    say("  Entity ID          : {}\n", user.entity_id);
}

void UserCommands::details(jix::db::Tx& tx, const UserArgs& args) {
    const auto user = jix::User::get_by_user_id(tx, args.user_id);
    say("Details for {}\n", user.user_id);
    say("  Email              : {}\n", user.email);
    // The token is a live credential: say whether there is one, never what it is.
    say("  Session Token      : {}\n", user.session_token ? "yes" : "no");
    say("  Default Project ID : {}\n", user.default_project_id);
    say("  Entity ID          : {}\n", user.entity_id);
    say("  Is Admin           : {}\n", user.is_admin ? "true" : "false");
}

void UserCommands::passwd(jix::db::Tx& tx, const UserArgs& args) {
    // The user is read first only for the e-mail printed at the end; the update itself is keyed by
    // args.user_id.
    const auto user = jix::User::get_by_user_id(tx, args.user_id);
    const std::string hash = jix::password_hash::hash_password_argon2(args.passwd);
    jix::User::set_passwd_by_user_id(tx, args.user_id, hash);
    say("Updated password for {}\n", user.email);
}

}  // namespace jixadm
