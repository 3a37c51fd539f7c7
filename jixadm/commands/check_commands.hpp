// The check group: health and sizing reports of this node. Nothing is changed: every finding is printed, and only a
// failure to reach the service manager or firewalld fails a check.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/pool.hpp"

namespace jixadm {

struct CommandLine;

// The values of "check sizing".
struct CheckArgs {
    std::optional<std::uint64_t> cluster_cnt;  // nullopt: take the configuration's count
};

struct CheckCommands {
    // Adds the check group (db, firewall, node, sizing) to `root`, bound to `out`; returns the group.
    static CLI::App* check_cmd(CLI::App& root, CheckArgs& out);
    // Runs the chosen check. Returns 1 after printing the group's help when none was named, without touching the
    // database.
    static int check_match(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
                           const std::shared_ptr<jix::db::Pool>& pool);
    // The database report: one "  Issue: " line per problem, then the schema version, the pending upgrades and the
    // Galera status when both the schema and the status could be read.
    static void check_db(jix::db::Pool& pool);
    // Sizing, database, disks, swap, memory and the managed units' states. Throws the bus error after printing the
    // services header when the manager cannot report all five units.
    static void check_node(const jix::JixCfg& cfg, jix::db::Pool& pool);
    // The sizing notes for the cluster count of "-c", else the configuration's.
    static void sizing(const CheckArgs& args, const jix::JixCfg& cfg);
};

}  // namespace jixadm
