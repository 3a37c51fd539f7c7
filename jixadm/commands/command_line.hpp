// jixadm's whole command line: the root command with its five groups (setup, check, upgrade, entity, user), every
// subcommand with its arguments, and the values they are parsed into. Each group module declares its own values and
// builds its own group; this module puts them together in the fixed order and answers which group and subcommand
// were chosen.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "jixadm/commands/check_commands.hpp"
#include "jixadm/commands/entity_commands.hpp"
#include "jixadm/commands/setup_commands.hpp"
#include "jixadm/commands/upgrade_commands.hpp"
#include "jixadm/commands/user_commands.hpp"
#include "jixshared/cfg/jix_arg.hpp"

namespace jixadm {

struct CommandLine {
    jix::JixArg::RootArgs root;
    SetupArgs setup;
    CheckArgs check;
    EntityArgs entity;
    UserArgs user;

    std::unique_ptr<CLI::App> app;
    // The groups, owned by `app`.
    CLI::App* setup_group = nullptr;
    CLI::App* check_group = nullptr;
    CLI::App* upgrade_group = nullptr;
    CLI::App* entity_group = nullptr;
    CLI::App* user_group = nullptr;

    // The whole tree, its arguments bound to the members of the returned object (which therefore never moves).
    // `program_name` is what usage lines call the program (the file name it was started under).
    static std::unique_ptr<CommandLine> build(const std::string& program_name);

    // The name of the group chosen on the parsed command line ("" before parsing).
    std::string chosen_group() const;
    // The name of the subcommand chosen inside `group`, or "" when the group was named alone.
    static std::string chosen_subcommand(const CLI::App& group);

    // Writes the help of `group` to standard output (as "--help" after the group would) and returns the exit status
    // of a group named without a subcommand, 1. Throws jix::Error when standard output cannot take it.
    int print_group_help(const CLI::App& group) const;
};

}  // namespace jixadm
