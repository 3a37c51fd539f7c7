// The command runner: every group except setup runs here, after the configuration was loaded and the pool made,
// as one command with a task log of its own.
#pragma once

#include <memory>

#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/pool.hpp"

namespace jixadm {

struct CommandLine;

// Runs the chosen group's command by the group's name. Returns the exit status of a command that did not fail
// (0, or 1 after a group's help); throws jix::Error when the command fails. Must run inside a task-log Scope.
int handle_cmd(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
               const std::shared_ptr<jix::db::Pool>& pool);

// Runs handle_cmd with a fresh task log installed and returns the process's exit status. A failed command writes
// "Task failed: <message>" to standard error, prints its task log to standard output and gives status 1.
int run_command_task(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
                     const std::shared_ptr<jix::db::Pool>& pool);

}  // namespace jixadm
