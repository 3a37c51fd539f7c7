// The operations between the configuration record and the MariaDB/Galera server of a management node: the
// connection pool, the state of the server's data directory, the InnoDB buffer pool sizing, the Galera
// configuration file and the start of the first server of a new Galera cluster.
//
// The server program uses only get_pool; the admin program's setup and check commands use the rest.
#pragma once

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/db/connection.hpp"
#include "jixshared/db/pool.hpp"

namespace jix {

// The state of the MariaDB data directory, as a small number.
enum class DbDirState : std::uint8_t {
    // "<data_dir>/mysql" is not a directory: the server was never initialised here.
    Fresh = 0,
    // Initialised, but "<data_dir>/grastate.dat" is not a regular file: a server that never ran under Galera.
    Standalone = 1,
    // A Galera state file without a "safe_to_bootstrap: 1" line: this node must join a running cluster.
    ClusterMember = 2,
    // A Galera state file with that line: this node may bootstrap the cluster again.
    ClusterSafeToBootstrap = 3,
};

// Where the database server keeps its files and where its program lives. The defaults are the host's real paths;
// tests point every member into a temporary directory.
struct DbPaths {
    std::string data_dir = "/var/lib/mysql";
    std::string galera_cnf = "/etc/my.cnf.d/galera.cnf";
    std::string mariadbd = "/usr/sbin/mariadbd";
};

// The replication state of the local Galera node, as its status variables report it. A variable the server does not
// report (a server without the Galera provider reports none) keeps its default.
struct GaleraStatus {
    // wsrep_cluster_size: an unsigned decimal with an optional leading "+"; anything else (empty, a sign alone, another
    // character, a value beyond 64 bits) reads as 0.
    std::uint64_t cluster_size = 0;
    std::string cluster_status = "unknown";  // wsrep_cluster_status
    std::string local_state = "unknown";     // wsrep_local_state_comment
    std::string ready = "unknown";           // wsrep_ready
    std::string connected = "unknown";       // wsrep_connected

    bool operator==(const GaleraStatus&) const = default;

    // Builds the record from (variable name, value) pairs: names are matched exactly, a later pair of the same name
    // wins and other names are ignored.
    static GaleraStatus from_rows(const std::vector<std::pair<std::string, std::string>>& rows);
    // Reads the five variables with one statement on `conn`, outside any transaction. Throws the client's error.
    static GaleraStatus read(db::Connection& conn);
};

// One statement of the account creation of a new cluster: the text to run, and the text to show the operator, in
// which the password is replaced by "****".
struct AccountStatement {
    std::string sql;
    std::string shown;

    bool operator==(const AccountStatement&) const = default;
};

struct DBUtil {
    // The shared pool of the program on the database `url` names (the URL of JixCfgDB::get_url). Contacts no
    // server: an unreachable server or a wrong password shows when a connection is first taken from the pool.
    // Throws the client's jix::Error, unchanged, when the URL is not acceptable as connection options.
    static std::shared_ptr<db::Pool> get_pool(boost::urls::url_view url, db::PoolOptions options = {});

    // The state of the data directory (symbolic links followed). Never fails: an unreadable Galera state file counts
    // as one without the "safe_to_bootstrap: 1" line. The line is matched after trimming white space (a carriage
    // return included), with exactly one blank after the colon.
    static DbDirState get_db_cfg_status(const DbPaths& paths = DbPaths{});

    // Returns when the data directory is Fresh; otherwise throws jix::Error with the text for its state:
    //   Standalone             "Existing standalone configuration found..."
    //   ClusterMember          "Existing configuration found - mariadb should be able to join existing cluster"
    //   ClusterSafeToBootstrap "Existing configuration found - mariadb should be able to join existing cluster or
    //                           bootstrap"
    static void check_db_fresh(const DbPaths& paths = DbPaths{});

    // True when `name` can stand unquoted as a database name in a statement: 1 to 64 ASCII letters, digits and "_".
    static bool is_plain_db_name(std::string_view name);
    // Throws jix::Error naming the value (in quoted form) unless is_plain_db_name.
    static void check_db_name(std::string_view name);

    // The five statements that give root the database password, create the application's account and database and
    // grant it the database, in the order they must run. The user name and the password stand in single quotes,
    // each passed through `escape` (the client library's escaping on the connection that runs them); the database
    // name stands as it is and must be a plain name (check_db_name). Throws check_db_name's error.
    static std::vector<AccountStatement> account_statements(const JixCfgDB& db,
                                                            const std::function<std::string(std::string_view)>& escape);

    // The InnoDB buffer pool size in MiB for this host, from the kernel's total physical memory (not the available
    // memory). A host whose memory figure cannot be read gets 0.
    static std::uint64_t get_innodb_mb();
    // The same from a given total memory in bytes: a quarter of it below 1500 MiB, a third from 1500 MiB up to below
    // 6 GiB, half from 6 GiB on, in whole MiB (fractions dropped). At each boundary the larger share applies.
    static std::uint64_t get_innodb_mb(std::uint64_t mem_total_bytes);

    // The text of galera.cnf for this node: 13 lines, each trimmed of white space, joined by line feeds, with one
    // final line feed. The cluster address is "gcomm://" alone when `bootstrap` (this node starts a new cluster),
    // else the first three galera_hosts joined by ","; the node address is this node's entry of galera_hosts.
    // Throws jix::Error, and builds nothing, when joining with fewer than three galera_hosts, when the node index
    // is not below the number of galera_hosts, or when a value written into the file holds a line break or another
    // control character (it would add lines of its own to the server's options).
    static std::string galera_cfg_text(const JixCfg& cfg, bool bootstrap, std::uint64_t innodb_mb);

    // Writes galera_cfg_text (with get_innodb_mb) to paths.galera_cnf, creating the file or replacing its whole
    // content; the directory must exist. Throws galera_cfg_text's errors before touching the file, and
    // "Unable to write cfg file <paths.galera_cnf>" with the operating system's error as its cause.
    static void write_cfg_file(const JixCfg& cfg, bool bootstrap, const DbPaths& paths = DbPaths{});

    // Starts the first server of a new Galera cluster in the background and returns at once: runs paths.mariadbd
    // with "--user=mysql", "--datadir=<paths.data_dir>", "--wsrep-new-cluster", "--console", its standard output and
    // error inherited, and waits for it on a thread of its own. When the program cannot be started, writes
    // "Failed to run mariadb new cluster" and a line end to standard error. The server's exit status is not looked
    // at, and the server is not stopped when the caller or the program ends.
    // The future becomes ready when the server has exited (or failed to start); the caller may drop it without
    // waiting, dropping it never blocks.
    static std::future<void> start_new_cluster(const DbPaths& paths = DbPaths{});
};

}  // namespace jix
