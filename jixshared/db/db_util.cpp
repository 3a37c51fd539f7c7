#include "jixshared/db/db_util.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "jixshared/db/connect_options.hpp"
#include "jixshared/health/host_info.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"

extern char** environ;

namespace jix {
namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t SMALL_HOST_BELOW = 1500 * MIB;
constexpr std::uint64_t LARGE_HOST_FROM = std::uint64_t{6} << 30;

// A join needs the addresses of all three management nodes in the cluster address.
constexpr std::size_t JOIN_HOSTS = 3;

// MariaDB's longest database name.
constexpr std::size_t MAX_DB_NAME = 64;

constexpr std::string_view WHITE_SPACE = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(WHITE_SPACE) - first + 1);
}

// The whole file, or the empty text when it cannot be read completely: a Galera state file we cannot read tells us
// nothing.
std::string read_or_empty(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool has_safe_to_bootstrap_line(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Trimming drops the carriage return of a CR LF line end together with any blanks.
        if (trim(text.substr(0, end)) == "safe_to_bootstrap: 1") return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

// A value written into galera.cnf must stay on its own line: a line break inside it would add options of its own.
void require_single_line(std::string_view what, std::string_view value) {
    for (const unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) {
            throw Error(
                fmt::format("Invalid {} for galera.cnf: it holds a line break or another control character", what));
        }
    }
}

void write_whole_file(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error(errno);
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            throw os_error(code);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // close reports a failed delayed write (a full disk on some file systems): the file is then not what we wrote.
    if (::close(fd) != 0) throw os_error(errno);
}

void print_start_failure() {
    std::fputs("Failed to run mariadb new cluster\n", stderr);
    std::fflush(stderr);
}

// Runs the server with the console options and waits for it to exit; its exit status means nothing to us.
void run_new_cluster(const DbPaths& paths) {
    std::vector<std::string> args = {paths.mariadbd, "--user=mysql", "--datadir=" + paths.data_dir,
                                     "--wsrep-new-cluster", "--console"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // No PATH search: the program path is absolute. Standard output and error are inherited, so the server's console
    // log reaches the operator's terminal.
    if (::posix_spawn(&pid, paths.mariadbd.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        print_start_failure();
        return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Galera's own status variables. The statement is run as it stands: no part of it comes from outside.
constexpr std::string_view GALERA_STATUS_SQL =
    "SHOW STATUS WHERE Variable_name IN ('wsrep_cluster_size', 'wsrep_cluster_status', "
    "'wsrep_local_state_comment', 'wsrep_ready', 'wsrep_connected') ";

std::uint64_t parse_cluster_size(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign of its own, so "+-1" and "++1" fail like "-1".
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

GaleraStatus GaleraStatus::from_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    GaleraStatus status;
    for (const auto& [name, value] : rows) {
        if (name == "wsrep_cluster_size") {
            status.cluster_size = parse_cluster_size(value);
        } else if (name == "wsrep_cluster_status") {
            status.cluster_status = value;
        } else if (name == "wsrep_local_state_comment") {
            status.local_state = value;
        } else if (name == "wsrep_ready") {
            status.ready = value;
        } else if (name == "wsrep_connected") {
            status.connected = value;
        }
    }
    return status;
}

GaleraStatus GaleraStatus::read(db::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& row : conn.query_params(GALERA_STATUS_SQL, {})) {
        if (row.size() < 2) continue;
        auto name = row.get_string(0);
        auto value = row.get_string(1);
        if (name && value) pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return from_rows(pairs);
}

std::shared_ptr<db::Pool> DBUtil::get_pool(boost::urls::url_view url, db::PoolOptions options) {
    return std::make_shared<db::Pool>(db::ConnectOptions::from_url(url), options);
}

bool DBUtil::is_plain_db_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_DB_NAME) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) return false;
    }
    return true;
}

void DBUtil::check_db_name(std::string_view name) {
    if (is_plain_db_name(name)) return;
    throw Error(
        fmt::format("Invalid database name {} in db.db: use 1 to {} letters, digits or _", quoted(name), MAX_DB_NAME));
}

std::vector<AccountStatement> DBUtil::account_statements(const JixCfgDB& db,
                                                         const std::function<std::string(std::string_view)>& escape) {
    check_db_name(db.db);
    const std::string user = escape(db.user);
    const std::string passwd = escape(db.passwd);
    const auto with_password = [&](const std::string& head) {
        return AccountStatement{head + "'" + passwd + "'", head + "'****'"};
    };
    const auto plain = [](std::string sql) { return AccountStatement{sql, sql}; };
    return {
        with_password("ALTER USER 'root'@'localhost' IDENTIFIED BY "),
        with_password("CREATE USER '" + user + "'@'localhost' IDENTIFIED BY "),
        plain("CREATE DATABASE " + db.db + ";"),
        plain("GRANT ALL PRIVILEGES ON " + db.db + ".* TO '" + user + "'@'localhost';"),
        plain("FLUSH PRIVILEGES;"),
    };
}

DbDirState DBUtil::get_db_cfg_status(const DbPaths& paths) {
    namespace fs = std::filesystem;
    const fs::path data_dir(paths.data_dir);
    std::error_code ec;
    // Both tests follow symbolic links; a path we cannot examine counts as absent.
    if (!fs::is_directory(data_dir / "mysql", ec)) return DbDirState::Fresh;
    const fs::path grastate = data_dir / "grastate.dat";
    if (!fs::is_regular_file(grastate, ec)) return DbDirState::Standalone;
    return has_safe_to_bootstrap_line(read_or_empty(grastate.string())) ? DbDirState::ClusterSafeToBootstrap
                                                                        : DbDirState::ClusterMember;
}

void DBUtil::check_db_fresh(const DbPaths& paths) {
    switch (get_db_cfg_status(paths)) {
        case DbDirState::Fresh:
            return;
        case DbDirState::Standalone:
            throw Error("Existing standalone configuration found...");
        case DbDirState::ClusterMember:
            throw Error("Existing configuration found - mariadb should be able to join existing cluster");
        case DbDirState::ClusterSafeToBootstrap:
            throw Error("Existing configuration found - mariadb should be able to join existing cluster or bootstrap");
    }
}

std::uint64_t DBUtil::get_innodb_mb() {
    return get_innodb_mb(host_info::read_mem_info().mem_total);
}

std::uint64_t DBUtil::get_innodb_mb(std::uint64_t mem_total_bytes) {
    // A small host leaves most of its memory to the system and the server itself; a large one gives the database half.
    if (mem_total_bytes < SMALL_HOST_BELOW) return mem_total_bytes / (4 * MIB);
    if (mem_total_bytes < LARGE_HOST_FROM) return mem_total_bytes / (3 * MIB);
    return mem_total_bytes / (2 * MIB);
}

std::string DBUtil::galera_cfg_text(const JixCfg& cfg, bool bootstrap, std::uint64_t innodb_mb) {
    const auto& hosts = cfg.db.galera_hosts;
    if (!bootstrap && hosts.size() < JOIN_HOSTS) {
        throw Error(
            fmt::format("Joining the Galera cluster needs the addresses of all three management nodes in "
                        "db.galera_hosts, found {}",
                        hosts.size()));
    }
    // Throws when the node index is not below the number of galera_hosts.
    const std::string& node_address = cfg.galera_host_of_this_node();

    std::string cluster_address = "gcomm://";
    if (!bootstrap) {
        // Only the three management nodes form the cluster; further entries are not used.
        for (std::size_t i = 0; i < JOIN_HOSTS; ++i) {
            require_single_line("db.galera_hosts entry", hosts[i]);
            if (i > 0) cluster_address += ',';
            cluster_address += hosts[i];
        }
    }
    require_single_line("db.galera_hosts entry", node_address);
    require_single_line("host name", cfg.host_name);

    const std::vector<std::string> lines = {
        "[mysqld]",
        "bind-address=0.0.0.0",
        "wsrep_on=ON",
        "wsrep_provider=/usr/lib64/galera/libgalera_smm.so",
        "wsrep_cluster_name=velmor-galera",
        "wsrep_cluster_address=" + cluster_address,
        "wsrep_node_name=" + cfg.host_name,
        "wsrep_node_address=" + node_address,
        "wsrep_sst_method=rsync",
        "binlog_format=ROW",
        "default_storage_engine=InnoDB",
        fmt::format("innodb_buffer_pool_size={}M", innodb_mb),
        fmt::format("max_connections={}", cfg.corvane.max_con),
    };
    std::string text;
    for (const auto& line : lines) {
        text += trim(line);
        text += '\n';
    }
    return text;
}

void DBUtil::write_cfg_file(const JixCfg& cfg, bool bootstrap, const DbPaths& paths) {
    const std::string text = galera_cfg_text(cfg, bootstrap, get_innodb_mb());
    try {
        write_whole_file(paths.galera_cnf, text);
    } catch (const Error& e) {
        throw e.context("Unable to write cfg file " + paths.galera_cnf);
    }
}

std::future<void> DBUtil::start_new_cluster(const DbPaths& paths) {
    // A promise's future, unlike std::async's, does not wait for the task when it is dropped.
    std::promise<void> done;
    auto finished = done.get_future();
    try {
        std::thread([paths, done = std::move(done)]() mutable {
            run_new_cluster(paths);
            done.set_value();
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no server: the same report as a program that cannot be started.
        print_start_failure();
        std::promise<void> failed;
        failed.set_value();
        return failed.get_future();
    }
    return finished;
}

}  // namespace jix
