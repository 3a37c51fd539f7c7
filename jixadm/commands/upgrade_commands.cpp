/*
 * Registers the upgrade group and runs "upgrade db": on a single transaction it reads the recorded
 * schema version and the latest known one, checks that they are compatible, applies each version
 * above the recorded one in list order, ensures the support tables, then commits. Any other choice
 * in the group only prints help, without touching the database.
 */
#include "jixadm/commands/upgrade_commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "jixadm/commands/command_line.hpp"
#include "jixadm/commands/say.hpp"
#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/db/schema_versions.hpp"

namespace jixadm {
CLI::App* UpgradeCommands::upgrade_cmd(CLI::App& root) {
    auto* upgrade = root.add_subcommand("upgrade", "");
    // CLI11's (0, 1) allows no subcommand or exactly one.
    upgrade->require_subcommand(0, 1);
    upgrade->add_subcommand("db", "Upgrade the DB");
    upgrade->add_subcommand("os", "Upgrade the OS");
    return upgrade;
}

int UpgradeCommands::upgrade_match(const CommandLine& cl, jix::db::Pool& pool) {
    // Both "os" and no subcommand at all lead to the group's help.
    if (CommandLine::chosen_subcommand(*cl.upgrade_group) != "db") return cl.print_group_help(*cl.upgrade_group);
    upgrade(pool);
    return 0;
}

void UpgradeCommands::upgrade(jix::db::Pool& pool) {
    using jix::SchemaUpgrade;
    auto lease = pool.acquire();
    jix::db::Tx tx(*lease);

    say("Checking for pending database upgrades...\n");
    SchemaUpgrade::ensure_schema_upgrades_table_exists(tx);
    const std::uint64_t current = SchemaUpgrade::get_database_version(tx);
    say("Current database schema version: {}\n", current);
    const auto versions = SchemaUpgrade::get_upgrade_versions();
    const std::uint64_t latest = SchemaUpgrade::get_latest_upgrade_version();
    say("Latest available version: {}\n", latest);
    SchemaUpgrade::validate_version_compatibility(current, latest);

    if (current == latest) {
        // The support tables stand outside the numbered versions: a database may be at the latest version and
        // still lack them.
        jix::schema_upgrade::ensure_support_tables(tx);
        tx.commit();
        say("Database schema is already up to date.\n");
        return;
    }

    // Example: recorded version 4 with versions 1 to 7 listed applies 5, 6 and 7, so applied ends
    // at 3.
    std::size_t applied = 0;
    for (const auto& entry : versions) {
        if (entry.version <= current) continue;
        SchemaUpgrade::execute_upgrade(tx, entry.version, entry.description);
        say("Version {} applied successfully.\n", entry.version);
        ++applied;
    }
    jix::schema_upgrade::ensure_support_tables(tx);
    say("Successfully applied {} upgrade version(s).\n", applied);
    say("Database schema is now at version {}.\n", latest);
    // The commit comes only after every version and the support tables, so if any step throws,
    // nothing is committed, even though progress lines have already been printed.
    tx.commit();
}

}  // namespace jixadm
