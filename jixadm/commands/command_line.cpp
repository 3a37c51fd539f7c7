#include "jixadm/commands/command_line.hpp"

#include <iostream>

#include "jixshared/util/error.hpp"

namespace jixadm {

std::unique_ptr<CommandLine> CommandLine::build(const std::string& program_name) {
    auto cl = std::make_unique<CommandLine>();
    cl->app = jix::JixArg::new_default_with_cfg(cl->root);
    // Usage lines name the program as it was started; the version line keeps the root's own name.
    cl->app->name(program_name);
    cl->app->require_subcommand(1);
    cl->setup_group = SetupCommands::setup_cmd(*cl->app, cl->setup);
    cl->check_group = CheckCommands::check_cmd(*cl->app, cl->check);
    cl->upgrade_group = UpgradeCommands::upgrade_cmd(*cl->app);
    cl->entity_group = EntityCommands::entity_cmd(*cl->app, cl->entity);
    cl->user_group = UserCommands::user_cmd(*cl->app, cl->user);
    return cl;
}

std::string CommandLine::chosen_group() const {
    const auto chosen = app->get_subcommands();
    return chosen.empty() ? std::string{} : chosen.front()->get_name();
}

std::string CommandLine::chosen_subcommand(const CLI::App& group) {
    const auto chosen = group.get_subcommands();
    return chosen.empty() ? std::string{} : chosen.front()->get_name();
}

int CommandLine::print_group_help(const CLI::App& group) const {
    // Straight from the formatter: CLI::App::help would show the help of a subcommand chosen inside the group
    // ("upgrade os") instead of the group's own.
    std::cout << group.get_formatter()->make_help(&group, app->get_name() + " " + group.get_name(),
                                                  CLI::AppFormatMode::Normal)
              << std::flush;
    if (!std::cout) throw jix::Error("failed printing to stdout: could not write the help");
    return 1;
}

}  // namespace jixadm
