/*
 * Registers the entity group and runs its three subcommands inside one database transaction.
 * entity_match leases a connection from the pool and opens a transaction on it. It then dispatches
 * on the chosen subcommand and commits only after that subcommand returns. A thrown error or the
 * help path leaves the transaction uncommitted. list, create and details all read or write through
 * that one transaction and print through say.
 */
#include "jixadm/commands/entity_commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "jixadm/commands/command_line.hpp"
#include "jixadm/commands/say.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/project.hpp"

namespace jixadm {
CLI::App* EntityCommands::entity_cmd(CLI::App& root, EntityArgs& out) {
    auto* entity = root.add_subcommand("entity", "");
    // At most one subcommand; when none is named, entity_match prints the group's help.
    entity->require_subcommand(0, 1);
    entity->add_subcommand("list", "List all entities");
    auto* create = entity->add_subcommand("create", "Create a new entity");
    jix::JixArg::pos_entity_name(*create, out.entity_name);
    jix::JixArg::pos_domain(*create, out.domain);
    jix::JixArg::opt_description(*create, out.description, "Project description");
    auto* details = entity->add_subcommand("details", "Display details of an entity");
    jix::JixArg::pos_entity_uuid(*details, out.entity_uuid);
    return entity;
}

int EntityCommands::entity_match(const CommandLine& cl, jix::db::Pool& pool) {
    // The lease and the transaction are taken before the subcommand is known, so even the help
    // path needs a connection from the pool.
    auto lease = pool.acquire();
    jix::db::Tx tx(*lease);
    const std::string command = CommandLine::chosen_subcommand(*cl.entity_group);
    if (command == "list") {
        list(tx);
    } else if (command == "create") {
        create(tx, cl.entity);
    } else if (command == "details") {
        details(tx, cl.entity);
    } else {
        // Returns before commit, so nothing done in tx is committed.
        return cl.print_group_help(*cl.entity_group);
    }
    // Reached only when the subcommand returned without throwing; the read-only list and details
    // are committed as well.
    tx.commit();
    return 0;
}

void EntityCommands::list(jix::db::Tx& tx) {
    for (const auto& entity : jix::Entity::get_all(tx)) {
        say("{}:\n", entity.entity_name);
        say("  ID    {}\n", entity.entity_id);
        say("  UUID: {}\n", entity.entity_uuid);
    }
}

void EntityCommands::create(jix::db::Tx& tx, const EntityArgs& args) {
    // The project is made from the entity after the entity was stored; both writes share tx and
    // land together at commit, e.g. entity "acme" gets the project "Default acme".
    auto entity = jix::Entity::make(args.entity_name, args.domain);
    entity.store_as_new(tx);
    auto project = jix::Project::make(entity, "Default " + args.entity_name, args.description, std::nullopt);
    project.store_as_new(tx);
    say("New Entity: {}\n", entity.entity_name);
    say("  ID    {}\n", entity.entity_id);
    say("  UUID: {}\n", entity.entity_uuid);
    say("New Project: {}\n", project.project_name);
    say("  ID    {}\n", project.project_id);
    say("  UUID: {}\n", project.project_uuid);
    say("You probably need to create at least one user next\n");
}

void EntityCommands::details(jix::db::Tx& tx, const EntityArgs& args) {
    // The UUID text goes to the lookup exactly as typed.
    const auto entity = jix::Entity::get_by_entity_uuid(tx, args.entity_uuid);
    say("Details for entity {}\n", entity.entity_uuid);
    say("  Entity ID          : {}\n", entity.entity_id);
    say("  Entity Name        : {}\n", entity.entity_name);
    say("  Domain             : {}\n", entity.domain);
}

}  // namespace jixadm
