#include "tests/support/loopback_galera.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jixshared/db/db_util.hpp"
#include "jixshared/util/error.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every port a node listens on: SQL, group communication, incremental and full state transfer.
constexpr unsigned NODE_PORTS[] = {3306, 4567, 4568, 4444};
// The nodes take 127.0.1.(3g+1) to 127.0.1.(3g+3) for one g of these: outside 127.0.0.x, where the private test
// servers and local runs listen.
constexpr unsigned ADDRESS_GROUPS = 84;

std::string group_address(unsigned group, int i) {
    return fmt::format("127.0.1.{}", 3 * group + 1 + i);
}

// Reserves a group of three free addresses: returns the group and the descriptor of its lock, which other test
// processes of this user respect until it is closed (here: when the cluster is destroyed or the process ends).
std::pair<unsigned, int> reserve_addresses() {
    const auto dir = test_port_lock_dir();
    const unsigned start = std::random_device{}() % ADDRESS_GROUPS;
    for (unsigned n = 0; n < ADDRESS_GROUPS; ++n) {
        const unsigned group = (start + n) % ADDRESS_GROUPS;
        const auto lock_path = dir / ("galera-" + group_address(group, 0));
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot open " + lock_path.string());
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        for (int i = 0; free && i < LoopbackGalera::NODES; ++i)
            for (unsigned port : NODE_PORTS) free = free && bindable(group_address(group, i), port);
        if (free) return {group, fd};
        ::close(fd);
    }
    throw std::runtime_error("no three free loopback addresses for a test cluster");
}

struct SystemUser {
    uid_t uid;
    gid_t gid;
};

SystemUser mysql_user() {
    const passwd* pw = ::getpwnam("mysql");
    if (pw == nullptr) throw std::runtime_error("no system user mysql (is mariadb-server installed?)");
    return {pw->pw_uid, pw->pw_gid};
}

// Starts `argv` as `user`, in `dir`, its standard output and error appended to `log`. The child gets SIGKILL when
// this process ends: set after the change of user, which would clear it, so a server outlives no test.
pid_t spawn_as(const SystemUser& user, const std::vector<std::string>& argv, const std::filesystem::path& dir,
               const std::filesystem::path& log) {
    std::vector<char*> c_argv;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    const std::string dir_text = dir.string();
    const std::string log_text = log.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
        if (::chdir(dir_text.c_str()) != 0) ::_exit(126);
        ::execvp(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status of `pid` once it ended (-1 for a signal), nullopt while it runs.
std::optional<int> ended(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops `pid`: SIGTERM, then SIGKILL when it has not ended after `grace`.
void stop(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (ended(pid)) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void chown_tree(const std::filesystem::path& root, const SystemUser& user) {
    if (::chown(root.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("cannot chown " + root.string());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), user.uid, user.gid) != 0)
            throw std::runtime_error("cannot chown " + entry.path().string());
    }
}

}  // namespace

std::unique_ptr<LoopbackGalera> LoopbackGalera::start(const std::filesystem::path& parent) {
    std::unique_ptr<LoopbackGalera> cluster(new LoopbackGalera());
    const auto user = mysql_user();
    const auto [group, lock] = reserve_addresses();
    cluster->address_lock_ = lock;
    // Named after the addresses, which this process holds: what a killed run left there is nobody's.
    cluster->work_ = std::filesystem::absolute(parent) / ("galera-" + group_address(group, 0));
    std::filesystem::remove_all(cluster->work_);

    std::string members;
    for (int i = 0; i < NODES; ++i) members += (i > 0 ? "," : "") + group_address(group, i) + ":4567";
    for (int i = 0; i < NODES; ++i) {
        auto& node = cluster->nodes_[static_cast<std::size_t>(i)];
        node.address = group_address(group, i);
        node.dir = cluster->work_ / fmt::format("n{}", i);
        std::filesystem::create_directories(node.dir / "data");
        std::filesystem::create_directories(node.dir / "tmp");
        const auto d = node.dir.string();
        const auto& a = node.address;
        // Durability is traded for speed. Each node keeps the single applier thread of the defaults, which a large
        // write from another node keeps busy for a while. Its log names every transaction the applier aborts (and
        // why), for the order of events behind a failed test.
        write_file(node.dir / "my.cnf",
                   fmt::format("[mysqld]\n"
                               "datadir={d}/data\ntmpdir={d}/tmp\nsocket={d}/mysqld.sock\npid-file={d}/mysqld.pid\n"
                               "log-error={d}/mysqld.log\n"
                               "port=3306\nbind-address={a}\nskip-name-resolve\nmax-connections=500\n"
                               "character-set-server=utf8mb4\ncollation-server=utf8mb4_general_ci\n"
                               "innodb-autoinc-lock-mode=2\ninnodb-flush-log-at-trx-commit=2\n"
                               "innodb-buffer-pool-size=128M\ninnodb-log-file-size=16M\n"
                               "binlog-format=ROW\ndefault-storage-engine=InnoDB\n"
                               "wsrep-on=ON\nwsrep-provider=/usr/lib/galera/libgalera_smm.so\n"
                               "wsrep-cluster-name=races\nwsrep-cluster-address=gcomm://{m}\n"
                               "wsrep-node-address={a}\n"
                               "wsrep-provider-options=\"gmcast.listen_addr=tcp://{a}:4567;ist.recv_addr={a}:4568;"
                               "gcache.size=32M\"\n"
                               "wsrep-sst-method=rsync\nwsrep-sst-receive-address={a}:4444\nwsrep-debug=SERVER\n",
                               fmt::arg("d", d), fmt::arg("a", a), fmt::arg("m", members)));
    }
    chown_tree(cluster->work_, user);

    // Only the first node gets a system database; the others receive everything from it.
    const auto& first = cluster->nodes_[0];
    const pid_t install =
        spawn_as(user,
                 {"mariadb-install-db", "--no-defaults", "--user=mysql", "--datadir=" + (first.dir / "data").string(),
                  "--tmpdir=" + (first.dir / "tmp").string(), "--auth-root-authentication-method=normal",
                  "--skip-test-db", "--innodb-log-file-size=16M"},
                 first.dir, first.dir / "install-db.log");
    const auto install_deadline = Clock::now() + 120s;
    std::optional<int> installed;
    while (!(installed = ended(install)) && Clock::now() < install_deadline) std::this_thread::sleep_for(50ms);
    if (!installed) stop(install, 0ms);
    if (installed != 0) {
        std::ifstream log(first.dir / "install-db.log");
        std::stringstream text;
        text << log.rdbuf();
        throw std::runtime_error("mariadb-install-db failed: " + text.str());
    }

    for (int i = 0; i < NODES; ++i) cluster->launch(i, i == 0);
    cluster->wait_until_complete();

    auto conn = cluster->connect(0, "");
    conn.exec_text(fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", USER, PASSWORD));
    conn.exec_text(fmt::format("GRANT ALL PRIVILEGES ON *.* TO '{}'@'%'", USER));
    return cluster;
}

LoopbackGalera::~LoopbackGalera() {
    // The joiners first: a node that leaves last has nobody to wait for.
    for (int i = NODES - 1; i >= 0; --i) stop(nodes_[static_cast<std::size_t>(i)].pid, 30s);
    if (!work_.empty() && ::testing::Test::HasFailure()) {
        std::cerr << "loopback galera: the nodes' files (their logs in n*/mysqld.log) are kept in " << work_.string()
                  << "\n";
    } else if (!work_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(work_, ec);
    }
    if (address_lock_ >= 0) ::close(address_lock_);
}

std::filesystem::path LoopbackGalera::socket(int i) const {
    return nodes_.at(static_cast<std::size_t>(i)).dir / "mysqld.sock";
}

CorvaneOptions LoopbackGalera::corvane_options(int i, const std::string& database) const {
    CorvaneOptions options;
    options.db_host = address(i);
    options.db_name = database;
    options.db_user = USER;
    options.db_passwd = PASSWORD;
    options.env = {fmt::format("DEV_CLUSTER_NODE_IDX={}", i)};
    return options;
}

std::filesystem::path LoopbackGalera::error_log(int i) const {
    return nodes_.at(static_cast<std::size_t>(i)).dir / "mysqld.log";
}

void LoopbackGalera::launch(int i, bool bootstrap) {
    auto& node = nodes_.at(static_cast<std::size_t>(i));
    std::vector<std::string> argv{"mariadbd", "--defaults-file=" + (node.dir / "my.cnf").string()};
    if (bootstrap) argv.push_back("--wsrep-new-cluster");
    node.pid = spawn_as(mysql_user(), argv, node.dir, node.dir / "mysqld.out");
}

void LoopbackGalera::wait_until_complete() {
    const auto deadline = Clock::now() + 120s;
    for (int i = 0; i < NODES; ++i) {
        while (true) {
            if (ended(nodes_[static_cast<std::size_t>(i)].pid)) {
                nodes_[static_cast<std::size_t>(i)].pid = -1;
                throw std::runtime_error(fmt::format("node {} ended during start-up:\n{}", i, log_tail(i)));
            }
            GaleraStatus status;
            try {
                // A joiner opens its socket only after its state transfer.
                db::ConnectOptions options;
                options.unix_socket = socket(i).string();
                options.user = "root";
                auto conn = db::Connection::connect(options);
                status = GaleraStatus::read(conn);
            } catch (const Error&) {
            }
            if (status.cluster_size == NODES && status.cluster_status == "Primary" && status.local_state == "Synced" &&
                status.ready == "ON")
                break;
            if (Clock::now() > deadline)
                throw std::runtime_error(
                    fmt::format("node {} not synced in a cluster of {} after two minutes:\n{}", i, NODES, log_tail(i)));
            std::this_thread::sleep_for(100ms);
        }
    }
}

db::Connection LoopbackGalera::connect(int i, const std::string& database) const {
    db::ConnectOptions options;
    options.unix_socket = socket(i).string();
    options.user = "root";
    options.database = database;
    auto conn = db::Connection::connect(options);
    conn.exec_text("SET SESSION wsrep_sync_wait = 1");
    return conn;
}

std::string LoopbackGalera::log_tail(int i) const {
    std::ifstream log(error_log(i));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::string tail;
    for (std::size_t n = lines.size() > 30 ? lines.size() - 30 : 0; n < lines.size(); ++n) tail += lines[n] + "\n";
    return tail;
}

}  // namespace jix::testing
