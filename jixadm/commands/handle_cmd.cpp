#include "jixadm/commands/handle_cmd.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "jixadm/commands/command_line.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jixadm {

int handle_cmd(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
               const std::shared_ptr<jix::db::Pool>& pool) {
    const std::string group = cl.chosen_group();
    if (group == "check") return CheckCommands::check_match(cl, cfg, pool);
    if (group == "entity") return EntityCommands::entity_match(cl, *pool);
    if (group == "upgrade") return UpgradeCommands::upgrade_match(cl, *pool);
    if (group == "user") return UserCommands::user_match(cl, *pool);
    // main sends setup elsewhere and the parser admits no other group.
    return 1;
}

int run_command_task(const CommandLine& cl, const std::shared_ptr<const jix::JixCfg>& cfg,
                     const std::shared_ptr<jix::db::Pool>& pool) {
    jix::task_log::LogStruct log;
    jix::task_log::Scope scope(log);
    try {
        return handle_cmd(cl, cfg, pool);
    } catch (const jix::Error& e) {
        std::fflush(stdout);
        fmt::print(stderr, "Task failed: {}\n", e.message());
        std::fflush(stderr);
        jix::task_log::task_log_dump();
        std::fflush(stdout);
    } catch (const std::exception& e) {
        // Not an error of the command but a fault below it: report it the same way, never as success.
        std::fflush(stdout);
        fmt::print(stderr, "Task failed: {}\n", e.what());
        std::fflush(stderr);
        jix::task_log::task_log_dump();
        std::fflush(stdout);
    }
    return 1;
}

}  // namespace jixadm
