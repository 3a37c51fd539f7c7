/*
 * Builds the setup group's parser tree and runs its nine subcommands by name. config writes the
 * configuration file from its options. channel, write-db-config, init-dev-db, firewall,
 * enable-services, disable-services and join-db load that file back through read_cfg_or_hint,
 * which adds a hint to run config first when loading fails. join-db checks the database directory
 * before it loads anything. node_idx only decides whether config prints the next-step hint.
 */
#include "jixadm/commands/setup_commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jixadm/commands/command_line.hpp"
#include "jixshared/bus/firewall_util.hpp"
#include "jixshared/bus/systemd_util.hpp"
#include "jixshared/cfg/cfg_file.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/utf8.hpp"

namespace jixadm {
namespace {

// Written as the max_con value of every generated file.
constexpr std::uint64_t MAX_CON = 1000;
// 22 × 1024 × 1024 = 23068672 bytes, written as the node log upload chunk limit.
constexpr std::uint64_t NODE_LOG_UPLOAD_MAX_CHUNK_BYTES = 22ULL * 1024 * 1024;
// The database user, name and host are fixed for every generated file; only the password and the
// Galera hosts come from the options.
constexpr const char* DB_USER = "api";
constexpr const char* DB_NAME = "velmor_jix";
constexpr const char* DB_HOST = "127.0.0.1";

// An address of --galera-nodes in its canonical text form (IPv4 dotted decimal, IPv6 compressed). The parser has
// accepted it already, so a failure here is a bug, reported rather than written into the file.
std::string canonical_ip(const std::string& text) {
    // 16 bytes hold either a 4-byte IPv4 or a 16-byte IPv6 address, and INET6_ADDRSTRLEN fits the
    // text of either.
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, out, sizeof out) != nullptr) {
        return out;
    }
    // IPv6 text is compressed on the way out, e.g. "2001:db8:0:0:0:0:0:1" becomes "2001:db8::1".
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, out, sizeof out) != nullptr) {
        return out;
    }
    throw jix::Error(fmt::format("Invalid IP: {}", text));
}

// Lines as the replacement rule counts them: the line breaks, plus one when text follows the last of them.
std::size_t count_lines(const std::string& text) {
    std::size_t lines = 0;
    for (char c : text) {
        if (c == '\n') ++lines;
    }
    // "# x" and "# x\n" both count 1, "a\nb" counts 2 and "" counts 0.
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw jix::os_error(errno);
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error sets bad(); an empty file gives an empty string here.
    if (in.bad()) throw jix::os_error(errno);
    std::string content = std::move(text).str();
    // A file that is not valid UTF-8 is refused rather than examined as a placeholder.
    if (!jix::utf8::is_valid(content)) throw jix::Error("stream did not contain valid UTF-8");
    return content;
}

// Writes `text` as the whole content of `path` with mode 0600, also when the file existed with a wider mode: the
// file holds the database password.
void write_private_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw jix::os_error(errno);
    // The 0600 given to open applies only when the file is created, so an existing file is
    // narrowed here, before any byte is written.
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        throw jix::os_error(err);
    }
    std::size_t written = 0;
    // A short write continues from the offset already written, and EINTR retries, until every byte
    // is out.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw jix::os_error(err);
        }
        written += static_cast<std::size_t>(n);
    }
    // A failing close is reported as a failed write.
    if (::close(fd) != 0) throw jix::os_error(errno);
}

}  // namespace

CLI::App* SetupCommands::setup_cmd(CLI::App& root, SetupArgs& out) {
    auto* setup = root.add_subcommand("setup", "");
    setup->require_subcommand(0, 1);

    auto* config = setup->add_subcommand("config", "Write Config Files ");
    jix::JixArg::opt_overwrite(*config, out.config.overwrite);
    jix::JixArg::opt_jix_url(*config, out.config.jix_url);
    jix::JixArg::opt_listen_port(*config, out.config.listen_port);
    jix::JixArg::opt_create_cluster_cnt(*config, out.config.cluster_cnt);
    jix::JixArg::opt_galera_nodes(*config, out.config.galera_nodes);
    jix::JixArg::opt_db_passwd(*config, out.config.db_passwd);
    jix::JixArg::opt_main(*config, out.config.main);

    setup->add_subcommand("channel", "Print the channel (release or main)");
    setup->add_subcommand("firewall", "");
    setup->add_subcommand("enable-services", "");
    setup->add_subcommand("disable-services", "");

    // The same seven arguments are bound to two separate SeedArgs, so init-dev-db and init-db keep
    // their own values.
    const auto add_seed_args = [](CLI::App& cmd, SeedArgs& args) {
        jix::JixArg::pos_entity_name(cmd, args.entity_name);
        jix::JixArg::pos_domain(cmd, args.domain);
        jix::JixArg::pos_proj_name(cmd, args.project_name);
        jix::JixArg::opt_description(cmd, args.description, "Project description");
        jix::JixArg::pos_email(cmd, args.email);
        jix::JixArg::pos_passwd(cmd, args.passwd);
        jix::JixArg::opt_admin(cmd, args.admin);
    };
    add_seed_args(
        *setup->add_subcommand("init-dev-db", "Seed database with initial data (development mode, no cluster setup)"),
        out.init_dev_db);
    add_seed_args(*setup->add_subcommand("init-db", "Initialize database with cluster setup and seed data"),
                  out.init_db);
    setup->add_subcommand("join-db", "");
    setup->add_subcommand("write-db-config", "");
    return setup;
}

int SetupCommands::setup_match(const CommandLine& cl, std::uint8_t node_idx) {
    const std::string command = CommandLine::chosen_subcommand(*cl.setup_group);
    // A bare "setup" gets the group's help and status 1.
    if (command.empty()) return cl.print_group_help(*cl.setup_group);

    if (command == "config") {
        config(cl.root, cl.setup.config, node_idx);
    } else if (command == "channel") {
        const jix::JixCfg cfg = read_cfg_or_hint(cl.root);
        // Printed and flushed before the return, so scripts get both the name and the status.
        fmt::print("{}\n", jix::channel_name(cfg.channel));
        std::fflush(stdout);
        // The status tells scripts the channel: 0 for release, 1 for main.
        return cfg.channel == jix::Channel::release ? 0 : 1;
    } else if (command == "write-db-config") {
        write_db_config(cl.root);
    } else if (command == "init-dev-db") {
        init_dev_db(cl.root, cl.setup.init_dev_db);
    } else if (command == "firewall") {
        configure_firewall(cl.root);
    } else if (command == "enable-services") {
        enable_services(cl.root);
    } else if (command == "disable-services") {
        disable_services(cl.root);
    } else if (command == "join-db") {
        join_db(cl.root);
    } else if (command == "init-db") {
        init_db(cl.root, cl.setup.init_db);
    }
    return 0;
}

jix::JixCfg SetupCommands::read_cfg(const jix::JixArg::RootArgs& root) {
    try {
        return jix::JixCfg::load(root.cfg_file);
    } catch (const jix::Error& e) {
        // The load error is wrapped with the path, e.g. "Failed to load config file '<path>':
        // <reason>".
        throw jix::Error(fmt::format("Failed to load config file '{}': {}", root.cfg_file, e.message()));
    }
}

jix::JixCfg SetupCommands::read_cfg_or_hint(const jix::JixArg::RootArgs& root) {
    try {
        return read_cfg(root);
    } catch (const jix::Error& e) {
        // Adds the hint as context to the error from read_cfg.
        throw e.context("Please run jixadm setup config first.");
    }
}

void SetupCommands::config(const jix::JixArg::RootArgs& root, const ConfigArgs& args, std::uint8_t node_idx) {
    const std::string& path = root.cfg_file;

    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // An error while checking, such as a denied directory, throws its errno instead of counting
    // the file as absent.
    if (ec) throw jix::os_error(ec.value());
    if (exists && !args.overwrite) {
        // A placeholder left by packaging (one comment line) may be replaced; anything else is someone's
        // configuration.
        const std::string text = read_text_file(path);
        // An empty file counts 0 lines, so the test fails before text.front() is read; a one-line
        // "# placeholder" passes and is replaced.
        if (count_lines(text) != 1 || text.front() != '#') {
            throw jix::Error("Configuration file already exists " + path);
        }
    }

    // The certificate, key and feature flags are left unset in the generated file; the channel is
    // main only with "--main".
    jix::ICfgFile file;
    file.corvane = jix::ICorvaneFile{
        .url = args.jix_url,
        .port = args.listen_port,
        .ssl_cert = std::nullopt,
        .ssl_key = std::nullopt,
        .max_con = MAX_CON,
        .node_log_upload_max_chunk_bytes = NODE_LOG_UPLOAD_MAX_CHUNK_BYTES,
        .cluster_cnt = args.cluster_cnt,
    };
    file.db.user = DB_USER;
    file.db.passwd = args.db_passwd;
    file.db.db = DB_NAME;
    file.db.host = DB_HOST;
    // Every node is rewritten in canonical form, in the order given.
    for (const auto& node : args.galera_nodes) file.db.galera_hosts.push_back(canonical_ip(node));
    file.feature_flags = std::nullopt;
    file.channel = args.main ? jix::Channel::main : jix::Channel::release;

    // Writes the whole file at mode 0600, whether it is new, overwritten with "--overwrite" or a
    // replaced placeholder.
    write_private_file(path, file.to_string_pretty());

    // Only node 0 prints the next-step hint; other nodes write the file silently.
    if (node_idx == 0) {
        fmt::print(
            "Config Created. Run jixadm setup firewall next. Then repeat these two commands on the other two cluster "
            "nodes.\n");
        std::fflush(stdout);
    }
}

void SetupCommands::write_db_config(const jix::JixArg::RootArgs& root) {
    const jix::JixCfg cfg = read_cfg_or_hint(root);
    jix::DBUtil::write_cfg_file(cfg, false);
}

void SetupCommands::init_dev_db(const jix::JixArg::RootArgs& root, const SeedArgs& args) {
    const jix::JixCfg cfg = read_cfg_or_hint(root);
    seed_database(cfg, args);
    fmt::print("Database seeded with initial data (development mode, no cluster setup).\n");
    std::fflush(stdout);
}

void SetupCommands::configure_firewall(const jix::JixArg::RootArgs& root) {
    const jix::JixCfg cfg = read_cfg_or_hint(root);
    // A Galera host entry that is no address stops the command before any unit or firewall is touched.
    jix::FirewallUtil::check_galera_hosts(cfg.db.galera_hosts);
    // The firewall unit is enabled before the firewall is checked, and fixes are allowed here,
    // unlike "check firewall".
    jix::SystemdUtil::enable_firewall_unit_for_setup();
    jix::FirewallUtil::check_firewall_and_maybe_fix(cfg, true);
}

void SetupCommands::enable_services(const jix::JixArg::RootArgs& root) {
    // The configuration is loaded only so that a missing or broken file stops the command; the
    // value is not used.
    read_cfg_or_hint(root);
    jix::SystemdUtil::enable_all_units();
}

void SetupCommands::disable_services(const jix::JixArg::RootArgs& root) {
    read_cfg_or_hint(root);
    jix::SystemdUtil::disable_all_units();
}

void SetupCommands::join_db(const jix::JixArg::RootArgs& root) {
    // A used data directory is refused before anything else is read or printed.
    jix::DBUtil::check_db_fresh();
    // The configuration is read only after the data directory passed the freshness check.
    const jix::JixCfg cfg = read_cfg_or_hint(root);
    fmt::print("Enabling db\n");
    std::fflush(stdout);
    // The database configuration file is written before the database unit is enabled.
    jix::DBUtil::write_cfg_file(cfg, false);
    jix::SystemdUtil::enable_db_unit_for_setup();
    fmt::print("Please return to node 0 and check for cluster size\n");
    std::fflush(stdout);
}

}  // namespace jixadm
