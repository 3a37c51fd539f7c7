// The bootstrap of the database cluster ("setup init-db"): on node 0, from a fresh data directory, the first server
// of a new Galera cluster with its accounts, schema and seed data, then the wait for nodes 1 and 2 to join.
//
// Everything goes to standard output. The server started here shares it (its console log interleaves with these
// lines) and keeps running after the command has ended.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "jixadm/commands/say.hpp"
#include "jixadm/commands/setup_commands.hpp"
#include "jixshared/bus/systemd_util.hpp"
#include "jixshared/db/db_error.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/db/secret_scrub.hpp"
#include "jixshared/util/error.hpp"

extern char** environ;

namespace jixadm {
namespace {

using jix::os_error;
using Clock = std::chrono::steady_clock;

constexpr const char* DATA_DIR = "/var/lib/mysql";
constexpr const char* SETUP_LOG = "/var/lib/mysql/velmor.setup";
constexpr const char* INSTALL_DB = "/usr/bin/mariadb-install-db";
constexpr const char* SOCKET = "/var/lib/mysql/mysql.sock";

constexpr auto SOCKET_WAIT = std::chrono::seconds(60);
constexpr auto CONNECT_WAIT = std::chrono::seconds(60);
// Between two looks for the socket and two connection attempts: short, so the wait ends soon after the server is
// ready, long enough not to keep a core busy.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr auto READING_PAUSE = std::chrono::seconds(1);
constexpr std::uint64_t FULL_CLUSTER = 3;

// An exit status as the operator reads it: "exit status: 1", or "signal: 9" for a process a signal ended.
std::string status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("wait status: {}", status);
}

// Runs the installer with its standard output on a duplicate of `log_fd` and its standard error on `log_fd`, and
// waits for it. Returns its wait status; throws the operating system's error when it cannot be started or awaited.
int run_install_db(int log_fd) {
    const int out_fd = ::dup(log_fd);
    if (out_fd < 0) throw os_error(errno);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    std::vector<std::string> args = {INSTALL_DB, "--user=mysql", std::string("--datadir=") + DATA_DIR};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawn_error = ::posix_spawn(&pid, INSTALL_DB, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_fd);
    if (spawn_error != 0) throw os_error(spawn_error);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw os_error(errno);
    }
    return status;
}

// Creates (or empties) the setup log and runs the installer into it. The data directory belongs to the database's
// account, so a symbolic link planted at the log's name is refused: root would otherwise empty and write its target.
void initialize_data_dir() {
    say("Initializing mariadb basic DB...\n");
    const int fd = ::open(SETUP_LOG, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        const int code = errno;
        if (code == ELOOP) {
            throw os_error(code).context(std::string("refusing to write ") + SETUP_LOG + ": it is a symbolic link");
        }
        throw os_error(code).context(std::string("failed to create ") + SETUP_LOG);
    }
    int status = 0;
    try {
        status = run_install_db(fd);
    } catch (const jix::Error& e) {
        ::close(fd);
        throw e.context("failed to run mariadb-install-db");
    }
    ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw jix::Error("Failed to init mariadb: " + status_text(status));
    }
}

bool socket_exists() {
    struct stat st {};
    return ::lstat(SOCKET, &st) == 0 && S_ISSOCK(st.st_mode);
}

void wait_for_socket() {
    say("Waiting for mariadb to start...\n");
    say("  Waiting for socket (60 seconds max)...\n");
    const auto start = Clock::now();
    while (!socket_exists()) {
        if (Clock::now() - start > SOCKET_WAIT) {
            throw jix::Error(fmt::format("Socket {} not seen within 60 seconds... ", SOCKET));
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    say("  Socket found. Sweet!\n");
}

// root over the local socket, with no password yet: the installer's socket login.
jix::db::ConnectOptions root_options() {
    jix::db::ConnectOptions options;
    options.user = "root";
    options.database = "mysql";
    options.unix_socket = SOCKET;
    return options;
}

// The first pool whose connection is accepted by a server ready for statements. A new cluster's first server
// accepts connections a moment before its replication is ready, and until then refuses every statement
// ("WSREP has not yet prepared node for application use"), so the accept counts only once wsrep_ready is ON.
std::shared_ptr<jix::db::Pool> wait_for_accepts() {
    say("  Waiting for accepts (60 seconds max)...\n");
    const auto start = Clock::now();
    for (;;) {
        auto pool = std::make_shared<jix::db::Pool>(root_options());
        std::string error;
        try {
            auto lease = pool->acquire();
            const auto status = jix::GaleraStatus::read(*lease);
            if (status.ready == "ON") return pool;
            error = "the server is not ready yet: wsrep_ready=" + status.ready;
        } catch (const jix::Error& e) {
            error = e.message();
        }
        if (Clock::now() - start > CONNECT_WAIT) {
            throw jix::Error("Failed to connect to mariadb after 60 seconds: " + error);
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

void create_accounts(jix::db::Pool& root_pool, const jix::JixCfgDB& db) {
    say("  Connected\n");
    say("Creating Authenticaion...\n");
    auto lease = root_pool.acquire();
    const auto escape = [&](std::string_view text) { return lease->escape_string(text); };
    const std::vector<std::string> secrets = {escape(db.passwd), db.passwd};
    for (const auto& statement : jix::DBUtil::account_statements(db, escape)) {
        say("  {}\n", statement.shown);
        try {
            lease->exec_text(statement.sql);
        } catch (const jix::db::DbError& e) {
            // The server may quote the statement, password included, near a syntax error.
            throw jix::db::without_secrets(e, secrets);
        }
    }
}

bool cluster_complete(const jix::GaleraStatus& status) {
    return status.cluster_size == FULL_CLUSTER && status.cluster_status == "Primary" &&
           status.local_state == "Synced" && status.ready == "ON" && status.connected == "ON";
}

}  // namespace

void SetupCommands::init_db(const jix::JixArg::RootArgs& root, const SeedArgs& args) {
    jix::DBUtil::check_db_fresh();
    const jix::JixCfg cfg = read_cfg_or_hint(root);
    // The name stands unquoted in the statements below: refuse anything else before a file is written.
    jix::DBUtil::check_db_name(cfg.db.db);
    jix::DBUtil::write_cfg_file(cfg, true);

    initialize_data_dir();

    say("Starting mariadb master DB...\n");
    // Never awaited: the server outlives the command, and one that fails to start shows as a socket never created.
    auto server = jix::DBUtil::start_new_cluster();

    wait_for_socket();
    {
        const auto root_pool = wait_for_accepts();
        create_accounts(*root_pool, cfg.db);
    }

    jix::DBUtil::write_cfg_file(cfg, false);
    say("Database Engine started\n");

    say("Connecting to {}\n", cfg.db.masked_url());
    const auto pool = jix::DBUtil::get_pool(cfg.db.get_url());
    auto lease = pool->acquire();

    seed_database(cfg, args);

    jix::SystemdUtil::enable_all_units();
    say("Services enabled\n");
    say("Database initialized. Run jixadm setup join-db on nodes 1 and 2 and before rebooting node 0.\n");

    wait_for_other_nodes(*lease);

    say("Setup complete. Please reboot all nodes, one at the time...\n");
    say("Once completed, continue the setup in the Jix UI\n");
}

void SetupCommands::wait_for_other_nodes(jix::db::Connection& conn) {
    const auto start = Clock::now();
    std::uint64_t last_size = 1;
    for (;;) {
        const auto status = jix::GaleraStatus::read(conn);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        say("\rGalera status: cluster_size={}, cluster_status={}, local_state={}, ready={}, connected={} - Please run "
            "jixadm setup join-db - {} seconds",
            status.cluster_size, status.cluster_status, status.local_state, status.ready, status.connected, seconds);
        if (cluster_complete(status)) {
            say("\nGalera cluster is ready: 3 nodes joined, cluster is Primary, local node is Synced.\n");
            return;
        }
        if (status.cluster_size != last_size) {
            say(" \n");
            last_size = status.cluster_size;
        }
        std::this_thread::sleep_for(READING_PAUSE);
    }
}

}  // namespace jixadm
