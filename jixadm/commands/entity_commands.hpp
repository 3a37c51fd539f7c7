// The entity group: list the tenants, create one (with its default project), show one.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "jixshared/db/client.hpp"
#include "jixshared/db/pool.hpp"

namespace jixadm {

struct CommandLine;

struct EntityArgs {
    // entity create
    std::string entity_name;
    std::string domain;
    std::optional<std::string> description;  // the default project's description
    // entity details
    std::string entity_uuid;  // as typed; not checked to be a UUID
};

struct EntityCommands {
    // Adds the entity group (list, create, details) to `root`, bound to `out`; returns the group.
    static CLI::App* entity_cmd(CLI::App& root, EntityArgs& out);
    // Takes a connection and a transaction, runs the chosen subcommand and commits. Returns 1 after printing the
    // group's help when no subcommand was named (the transaction is then rolled back). Throws jix::Error when the
    // command fails; nothing of it is committed.
    static int entity_match(const CommandLine& cl, jix::db::Pool& pool);

    static void list(jix::db::Tx& tx);
    // The entity and its project "Default <entity name>", both or neither.
    static void create(jix::db::Tx& tx, const EntityArgs& args);
    static void details(jix::db::Tx& tx, const EntityArgs& args);
};

}  // namespace jixadm
