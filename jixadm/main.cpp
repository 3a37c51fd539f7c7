// jixadm: the operator's administration program. Fixes this node's cluster index, parses the command line and runs
// the chosen command: the setup group straight from here, every other group after the configuration was loaded and
// the database pool made, as one command with its own task log.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "jixadm/commands/command_line.hpp"
#include "jixadm/commands/handle_cmd.hpp"
#include "jixadm/commands/setup_commands.hpp"
#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/util/error.hpp"

namespace {

// Writes a continuation line of a cause indented like the cause's first line.
void print_indented(const std::string& text, const std::string& first_prefix, std::size_t indent) {
    std::string out = first_prefix;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent, ' ');
    }
    fmt::print(stderr, "{}\n", out);
}

// "Error: <message>", then, when there are causes, an empty line, "Caused by:" and the causes: a single one
// indented by four blanks, several each led by its number (from 0, right-aligned in five columns) and ": ".
void print_error(const jix::Error& e) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", e.message());
    const auto& causes = e.causes();
    if (!causes.empty()) {
        fmt::print(stderr, "\nCaused by:\n");
        if (causes.size() == 1) {
            print_indented(causes.front(), "    ", 4);
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                print_indented(causes[i], fmt::format("{:>5}: ", i), 7);
            }
        }
    }
    std::fflush(stderr);
}

int run(int argc, char** argv) {
    // The index comes first, even for --help: a node that cannot tell its index must not be set up at all.
    const std::uint8_t node_idx = jix::JixCfg::get_cluster_node_idx().first;

    const std::string program_name =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("jixadm");
    const auto cl = jixadm::CommandLine::build(program_name);
    if (const auto status = jix::JixArg::parse_args(*cl->app, argc, argv)) return *status;

    if (cl->chosen_group() == "setup") return jixadm::SetupCommands::setup_match(*cl, node_idx);

    std::shared_ptr<const jix::JixCfg> cfg;
    try {
        cfg = std::make_shared<const jix::JixCfg>(jix::JixCfg::load(cl->root.cfg_file));
    } catch (const jix::Error& e) {
        throw jix::Error(fmt::format("Failed to load config file '{}': {}", cl->root.cfg_file, e.message()));
    }
    const auto url = cfg->db.get_url();
    std::shared_ptr<jix::db::Pool> pool;
    try {
        pool = jix::DBUtil::get_pool(url);
    } catch (const jix::Error& e) {
        // The URL carries the password: show the masked form only.
        throw jix::Error(fmt::format("Failed to connect to DB '{}': {}", cfg->db.masked_url(), e.message()));
    }
    return jixadm::run_command_task(*cl, cfg, pool);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const jix::Error& e) {
        print_error(e);
    } catch (const std::exception& e) {
        print_error(jix::Error(e.what()));
    }
    return 1;
}
