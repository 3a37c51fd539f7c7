#include "jixadm/commands/check_commands.hpp"

#include <fmt/format.h>

#include "jixadm/commands/command_line.hpp"
#include "jixshared/bus/firewall_util.hpp"
#include "jixshared/util/error.hpp"

namespace jixadm {

CLI::App* CheckCommands::check_cmd(CLI::App& root, CheckArgs& out) {
    auto* check = root.add_subcommand("check", "");
    check->require_subcommand(0, 1);
    check->add_subcommand("db", "");
    check->add_subcommand("firewall", "");
    check->add_subcommand("node", "");
    jix::JixArg::opt_cluster_cnt(*check->add_subcommand("sizing", ""), out.cluster_cnt);
    return check;
}

int CheckCommands::check_match(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
                               const std::shared_ptr<jix::db::Pool>& /*pool*/) {
    const std::string command = CommandLine::chosen_subcommand(*cl.check_group);
    if (command.empty()) return cl.print_group_help(*cl.check_group);
    if (command == "firewall") {
        // Reports only; firewalld itself is still enabled and started.
        jix::FirewallUtil::check_firewall_and_maybe_fix(*cfg, false);
        return 0;
    }
    throw jix::Error(fmt::format("'check {}' is not available in this build yet", command));
}

}  // namespace jixadm
