// The upgrade group: "upgrade db" brings the database schema to the version this program knows; "upgrade os" is
// declared for the operator's habit and only shows the group's help.
#pragma once

#include <CLI/CLI.hpp>

#include "jixshared/db/pool.hpp"

namespace jixadm {

struct CommandLine;

struct UpgradeCommands {
    // Adds the upgrade group (db, os) to `root`; returns the group.
    static CLI::App* upgrade_cmd(CLI::App& root);
    // Runs "upgrade db", or prints the group's help (status 1) for "os" or no subcommand without touching the
    // database. Throws jix::Error when the upgrade fails; nothing of it is then committed.
    static int upgrade_match(const CommandLine& cl, jix::db::Pool& pool);
    // Applies every pending schema version on one transaction and commits; prints its progress. Refuses a
    // database without the tracking table, a database newer than this program and an unfinished earlier version.
    static void upgrade(jix::db::Pool& pool);
};

}  // namespace jixadm
