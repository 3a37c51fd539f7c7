// The setup group: what turns a bare host into a management node. It runs straight from main, before any
// configuration is loaded, with no database pool and no task log (lines logged below it go to standard error).
// Flows that need the configuration load it themselves through read_cfg.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jixshared/cfg/jix_arg.hpp"
#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/records/entity.hpp"
#include "jixshared/records/project.hpp"
#include "jixshared/records/user.hpp"

namespace jixadm {

struct CommandLine;

// The values of "setup config".
struct ConfigArgs {
    bool overwrite = false;
    std::string jix_url;  // the URL parser's text of the given address
    std::uint16_t listen_port = 80;
    std::uint64_t cluster_cnt = 0;
    std::vector<std::string> galera_nodes;  // three addresses as typed
    std::string db_passwd;
    bool main = false;
};

// The values of "setup init-dev-db" and "setup init-db": the first entity, project and user.
struct SeedArgs {
    std::string entity_name;
    std::string domain;
    std::string project_name;
    std::optional<std::string> description;
    std::string email;
    std::string passwd;
    bool admin = false;
};

struct SetupArgs {
    ConfigArgs config;
    SeedArgs init_dev_db;
    SeedArgs init_db;
};

struct SetupCommands {
    // Adds the setup group with its nine subcommands to `root`, bound to `out`; returns the group.
    static CLI::App* setup_cmd(CLI::App& root, SetupArgs& out);

    // Runs the setup subcommand chosen on the parsed command line. Returns the process's exit status: 0 after a
    // flow that succeeded, 1 after printing the group's help when no subcommand was named, 0 or 1 for the channel
    // (release or main). Throws jix::Error when the flow fails; main reports it.
    static int setup_match(const CommandLine& cl, std::uint8_t node_idx);

    // The configuration file named by --cfg-file, loaded and checked. Throws "Failed to load config file '<path>':
    // <message>".
    static jix::JixCfg read_cfg(const jix::JixArg::RootArgs& root);
    // read_cfg for the flows that need an existing configuration: a failure is wrapped in "Please run jixadm setup
    // config first.".
    static jix::JixCfg read_cfg_or_hint(const jix::JixArg::RootArgs& root);

    // setup config: writes the configuration file (mode 0600) unless a real one is there already (only a
    // single-line comment may be replaced without --overwrite). Prints the next step on node 0 only.
    static void config(const jix::JixArg::RootArgs& root, const ConfigArgs& args, std::uint8_t node_idx);
    // setup write-db-config: writes this node's galera.cnf for joining the cluster.
    static void write_db_config(const jix::JixArg::RootArgs& root);
    // setup firewall: makes sure firewalld runs, then checks and repairs the firewall (printing each check).
    static void configure_firewall(const jix::JixArg::RootArgs& root);
    // setup enable-services / disable-services: enables and starts, or disables and stops, the five managed units.
    // The configuration is only checked for existence and validity.
    static void enable_services(const jix::JixArg::RootArgs& root);
    static void disable_services(const jix::JixArg::RootArgs& root);
    // setup join-db: on a fresh data directory only, writes galera.cnf for joining the cluster, enables the units
    // and starts firewalld and mariadb.
    static void join_db(const jix::JixArg::RootArgs& root);
    // setup init-dev-db: creates the schema on the configured database and seeds it.
    static void init_dev_db(const jix::JixArg::RootArgs& root, const SeedArgs& args);

    // setup init-db, on node 0 with a fresh data directory: writes galera.cnf for a new cluster, initialises the data
    // directory, starts the first server (which keeps running), gives root the database password, creates the
    // application's account and database, writes galera.cnf for normal running, creates the schema and the seed,
    // enables and starts the units, then waits (with no time limit) until nodes 1 and 2 have joined.
    static void init_db(const jix::JixArg::RootArgs& root, const SeedArgs& args);
    // Prints one Galera status reading a second on one overwritten line (a new line whenever the cluster size
    // changes) until the cluster has 3 nodes, is Primary and this node is Synced, ready and connected. Throws the
    // client's error when a reading fails.
    static void wait_for_other_nodes(jix::db::Connection& conn);

    // Creates the whole schema on an empty database (one transaction), then seeds the first entity, project and
    // user with the installation's defaults (a second transaction), printing each step. Refuses a database that
    // already has a schema version, changing nothing.
    static void seed_database(const jix::JixCfg& cfg, const SeedArgs& args);
    // The seed's second half on the caller's transaction; keeps whatever of it exists already.
    static void seed_data(jix::db::Tx& tx, const SeedArgs& args);
    static void print_setup_summary(const jix::Entity& entity, const jix::Project& project, const jix::User& user);
};

}  // namespace jixadm
