// The check group: health and sizing reports of this node. The tree is complete (names, arguments, help); of the
// reports, this build has the firewall's; each of the others says it is not available yet.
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
    // Runs the chosen check. Returns 1 after printing the group's help when none was named; throws jix::Error for
    // a check this build cannot run yet.
    static int check_match(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
                           const std::shared_ptr<jix::db::Pool>& pool);
};

}  // namespace jixadm
