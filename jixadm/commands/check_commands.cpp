/*
 * Builds the check group's parser tree and runs its reports, printing every line through say so it
 * reaches the terminal at once. check_cmd registers four subcommands, of which at most one may be
 * chosen, and binds only the sizing count to CheckArgs. check_match reads which one was parsed and
 * dispatches to it. check_node chains the sizing, database, disk, swap, RAM and services sections,
 * and reuses check_db for the database part. Findings are printed, not returned, and exceptions
 * from the health, bus and firewall helpers pass up to the caller.
 */
#include "jixadm/commands/check_commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "jixadm/commands/command_line.hpp"
#include "jixadm/commands/say.hpp"
#include "jixshared/bus/firewall_util.hpp"
#include "jixshared/bus/systemd_util.hpp"
#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/health/jix_sizing.hpp"
#include "jixshared/health/node_health_check.hpp"
#include "jixshared/util/error.hpp"

namespace jixadm {
namespace {

// One row of the services table: each column padded to its width; a longer value is printed whole.
void service_row(std::string_view unit, std::string_view persistent, std::string_view runtime,
                 std::string_view sub_state) {
    // Columns are 25, 14, 12 and 10 wide, each followed by one space; a unit name of 30 characters
    // is printed whole and pushes the later columns right instead of being cut.
    say("{:<25} {:<14} {:<12} {:<10}\n", unit, persistent, runtime, sub_state);
}

}  // namespace

CLI::App* CheckCommands::check_cmd(CLI::App& root, CheckArgs& out) {
    auto* check = root.add_subcommand("check", "");
    // Zero or one: "check" may be named alone, and check_match answers it with the group's help.
    check->require_subcommand(0, 1);
    check->add_subcommand("db", "");
    check->add_subcommand("firewall", "");
    check->add_subcommand("node", "");
    // Only sizing takes an argument; when "-c" is absent the count stays unset and sizing falls
    // back to the configuration.
    jix::JixArg::opt_cluster_cnt(*check->add_subcommand("sizing", ""), out.cluster_cnt);
    return check;
}

int CheckCommands::check_match(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
                               const std::shared_ptr<jix::db::Pool>& pool) {
    const std::string command = CommandLine::chosen_subcommand(*cl.check_group);
    // Returns before cfg or pool is dereferenced, so the bare group needs neither.
    if (command.empty()) return cl.print_group_help(*cl.check_group);
    if (command == "db") {
        check_db(*pool);
    } else if (command == "node") {
        check_node(*cfg, *pool);
    } else if (command == "sizing") {
        sizing(cl.check, *cfg);
    } else if (command == "firewall") {
        // Reports only; firewalld itself is still enabled and started.
        jix::FirewallUtil::check_firewall_and_maybe_fix(*cfg, false);
    }
    return 0;
}

void CheckCommands::check_db(jix::db::Pool& pool) {
    const jix::DBStatusInfo status = jix::NodeHealthCheck::check_db(pool);
    for (const auto& issue : status.issues) say("  Issue: {}\n", issue);
    // Without both the schema version and the Galera status, only the issue lines are printed.
    if (!status.version || !status.galera) return;
    const auto& version = *status.version;
    say("  Current schema version: {}\n", version.version);
    // Up to date only when the stored version equals the latest upgrade version; any other value
    // lists every pending version with its description.
    if (version.version == jix::SchemaUpgrade::get_latest_upgrade_version()) {
        say("  Schema is up to date\n");
    } else {
        say("  Pending upgrades:\n");
        for (const auto v : version.pending_upgrades) {
            say("    Version {}: {}\n", v, jix::SchemaUpgrade::get_description(v));
        }
    }
    const auto& galera = *status.galera;
    say("\n  Galera cluster size: {}\n", galera.cluster_size);
    say("  Cluster status: {}\n", galera.cluster_status);
    say("  Local state: {}\n", galera.local_state);
    say("  Ready: {}\n", galera.ready);
    say("  Connected: {}\n", galera.connected);
}

void CheckCommands::check_node(const jix::JixCfg& cfg, jix::db::Pool& pool) {
    say("\n=== Sizing\n");
    // The node report always takes the configuration's cluster count; "-c" affects only "check
    // sizing".
    const auto notes = jix::JixSizing::get_sizing_notes(cfg.corvane.cluster_cnt);
    for (const auto& note : notes) say("  Issue: {}\n", note);
    if (notes.empty()) say("  No issues found\n");

    say("\n=== Database\n");
    check_db(pool);

    say("\n=== Disk Space\n");
    for (const auto& disk : jix::NodeHealthCheck::check_disk_space().disks) {
        say("  {} on {}: {}GB used / {}GB total ({}%)\n", disk.path, disk.mount_point, disk.used_gb, disk.total_gb,
            disk.used_pct);
    }

    say("\n=== Swap\n");
    const auto swap = jix::NodeHealthCheck::check_swap();
    say("  Total: {}GB, Used: {}GB, Free: {}GB\n", swap.swap_total_gb, swap.swap_used_gb, swap.swap_free_gb);
    for (const auto& issue : swap.issues) say("  Issue: {}\n", issue);

    say("\n=== RAM\n");
    const auto ram = jix::NodeHealthCheck::check_ram();
    say("  Total: {}GB, Used: {}GB, Available: {}GB\n", ram.total_gb, ram.used_gb, ram.available_gb);

    say("\n=== Services\n");
    // All five statuses or the bus error: a failing unit prints no row at all.
    const auto services = jix::SystemdUtil::get_status();
    service_row("Service", "Persistent", "Runtime", "Sub State");
    for (const auto& service : services) {
        // The ":" added to the unit name counts toward the 25-character column.
        service_row(jix::SystemdUtil::enum_to_unit(service.unit) + ":", service.unit_file_state, service.active_state,
                    service.sub_state);
    }
}

void CheckCommands::sizing(const CheckArgs& args, const jix::JixCfg& cfg) {
    // "-c 3" gives 3 and "per cli"; without "-c" the configuration's count is used and the line
    // says "per config file".
    const std::uint64_t cluster_cnt = args.cluster_cnt.value_or(cfg.corvane.cluster_cnt);
    say("Checking sizing for {} cluster per {}...\n", cluster_cnt, args.cluster_cnt ? "cli" : "config file");
    for (const auto& note : jix::JixSizing::get_sizing_notes(cluster_cnt)) say("Sizing: {}\n", note);
}

}  // namespace jixadm
