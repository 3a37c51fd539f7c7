// A real three-node MariaDB/Galera cluster formed by the admin program: each node in its own pid, network, mount and
// UTS namespaces (host name mgmt-N), joined by a bridge in a namespace of its own, with a private bus and systemd
// stand-in per node. Node 0 bootstraps with "setup init-db"; nodes 1 and 2 join with "setup join-db", their stand-in
// starting the server when mariadb.service is started. Needs root.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/db/connection.hpp"
#include "jixshared/db/db_util.hpp"
#include "jixshared/db/schema_upgrade.hpp"
#include "jixshared/util/error.hpp"
#include "tests/support/bus_peers.hpp"
#include "tests/support/jixadm_run.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int NODES = 3;
// A quote, a backslash and a semicolon: the account statements must carry it exactly.
const std::string PASSWORD = "Gal'era\\Pw;";
const std::string GALERA_NODES = "10.213.0.1:10.213.0.2:10.213.0.3";

const char* const HUB_SCRIPT =
    "ip link set lo up && ip link add br0 type bridge && ip link set br0 up && touch \"$0/hub.ready\" && "
    "exec sleep infinity";

// $0 the node's directory, $1 its index.
const char* const NODE_SCRIPT = R"(set -e; N=$0
mount -t overlay overlay -o lowerdir=/etc,upperdir=$N/etc.up,workdir=$N/etc.work /etc
mount -t overlay overlay -o lowerdir=/usr/lib64,upperdir=$N/lib64.up,workdir=$N/lib64.work /usr/lib64
mount --bind $N/data /var/lib/mysql
hostname mgmt-$1
ip link set lo up
touch $N/ready; exec sleep infinity)";

// Starts `argv` with its standard output and error going to `out` and `err` (appended); returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            const EnvChanges& env = {}) {
    std::vector<char*> c_argv;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw Error("fork failed");
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    return pid;
}

void kill_and_reap(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

struct Node {
    int index = 0;
    std::string dir;
    pid_t unshare = -1;  // the unshare process; its death takes the node with it
    pid_t init = -1;     // the node's pid 1, target of every nsenter
    std::unique_ptr<BusPeers> bus;

    std::string cfg() const { return dir + "/jix.cfg"; }
    std::string socket() const { return dir + "/data/mysql.sock"; }

    // nsenter into every namespace of the node, with the node's bus and the host name giving the index.
    std::vector<std::string> enter(const std::vector<std::string>& argv) const {
        std::vector<std::string> full{"/usr/bin/nsenter", "-t", std::to_string(init), "-p", "-m", "-u", "-n", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    EnvChanges env() const {
        return {{"DEV_CLUSTER_NODE_IDX", std::nullopt}, {"DBUS_SYSTEM_BUS_ADDRESS", bus->bus_address()}};
    }
    RunResult jixadm(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{jixadm_bin(), "-c", cfg()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(enter(argv), env());
    }

    // A connection as the application's account over the node's server socket.
    db::Connection connect() const {
        db::ConnectOptions options;
        options.user = "api";
        options.password = PASSWORD;
        options.database = "velmor_jix";
        options.unix_socket = socket();
        return db::Connection::connect(options);
    }
    // The node's Galera status; all "unknown" while its server does not take connections (a joiner opens its
    // socket only after its state transfer).
    GaleraStatus status() const {
        try {
            auto conn = connect();
            return GaleraStatus::read(conn);
        } catch (const Error&) {
            return GaleraStatus{};
        }
    }
};

GaleraStatus full_status(std::uint64_t size) {
    GaleraStatus status;
    status.cluster_size = size;
    status.cluster_status = "Primary";
    status.local_state = "Synced";
    status.ready = "ON";
    status.connected = "ON";
    return status;
}

std::string check_db_text(std::uint64_t size) {
    return fmt::format(
        "  Current schema version: {}\n  Schema is up to date\n\n  Galera cluster size: {}\n  Cluster status: "
        "Primary\n  Local state: Synced\n  Ready: ON\n  Connected: ON\n",
        SchemaUpgrade::get_latest_upgrade_version(), size);
}

class GaleraCluster : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for the nodes' namespaces";
        char pattern[] = "/tmp/jix-galera-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work_ = pattern;
        // The nodes' servers run as mysql and reach their temporary directories through the work directory, which
        // only that group may pass.
        ASSERT_EQ(run_process({"/bin/chgrp", "mysql", work_}).status, 0);
        std::filesystem::permissions(work_, std::filesystem::perms::group_exec, std::filesystem::perm_options::add);
        // What another server's temporary table in use looks like to a server that starts (the database's account
        // owns it, so /tmp's sticky bit lets that server delete it): none of the nodes may take it for a leftover
        // of its own.
        char foreign[] = "/tmp/#sql-jix-galera-test-XXXXXX.MAI";
        const int fd = ::mkstemps(foreign, 4);
        ASSERT_GE(fd, 0);
        ::close(fd);
        foreign_temp_table_ = foreign;
        ASSERT_EQ(run_process({"/bin/chown", "mysql:mysql", foreign_temp_table_}).status, 0);
        start_hub();
        for (int i = 0; i < NODES; ++i) start_node(i);
    }

    void TearDown() override {
        kill_and_reap(init_db_);
        for (auto& node : nodes_) {
            kill_and_reap(node.unshare);
            node.bus.reset();
        }
        kill_and_reap(hub_);
        if (!foreign_temp_table_.empty()) ::unlink(foreign_temp_table_.c_str());
        if (work_.empty()) return;
        if (HasFailure()) {
            std::cerr << "galera test: the nodes' files are kept in " << work_ << "\n";
        } else {
            std::error_code ec;
            std::filesystem::remove_all(work_, ec);
        }
    }

    void start_hub() {
        hub_ = spawn({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", HUB_SCRIPT, work_}, work_ + "/hub.log",
                     work_ + "/hub.log");
        ASSERT_TRUE(wait_until(10s, [&] { return std::filesystem::exists(work_ + "/hub.ready"); }))
            << read_whole_file(work_ + "/hub.log");
    }

    void start_node(int i) {
        namespace fs = std::filesystem;
        Node node;
        node.index = i;
        node.dir = fmt::format("{}/n{}", work_, i);
        const auto& n = node.dir;
        for (const char* sub :
             {"etc.up/my.cnf.d", "etc.up/mysql", "etc.work", "lib64.up", "lib64.work", "data", "tmp"}) {
            fs::create_directories(n + "/" + sub);
        }
        write_file(n + "/etc.up/my.cnf",
                   "[client-server]\nsocket=/var/lib/mysql/mysql.sock\n\n!includedir /etc/my.cnf.d\n");
        // The node's own temporary directory, for the installer and the server alike: a server that starts deletes
        // every file named like a temporary table in its temporary directory, and the machine's /tmp holds those of
        // other servers in use.
        write_file(n + "/etc.up/my.cnf.d/server.cnf",
                   fmt::format("[mysqld]\ndatadir=/var/lib/mysql\npid-file=/var/lib/mysql/mysqld.pid\n"
                               "log-error=/var/lib/mysql/mysqld.err\ntmpdir={}/tmp\n",
                               n));
        // Three nodes on one host: keep each buffer pool small whatever galera.cnf derives from the host's memory.
        write_file(n + "/etc.up/my.cnf.d/zz-test.cnf", "[mysqld]\ninnodb_buffer_pool_size=256M\n");
        write_file(n + "/etc.up/mysql/my.cnf", "");
        fs::create_symlink("/usr/lib/galera", n + "/lib64.up/galera");
        ASSERT_EQ(run_process({"/bin/chown", "mysql:mysql", n + "/data", n + "/tmp"}).status, 0);

        node.unshare = spawn({"/usr/bin/unshare", "--fork", "--pid", "--mount-proc", "--net", "--mount", "--uts",
                              "--kill-child", "/bin/sh", "-c", NODE_SCRIPT, n, std::to_string(i)},
                             n + "/node.log", n + "/node.log");
        ASSERT_TRUE(wait_until(10s, [&] { return fs::exists(n + "/ready"); })) << read_whole_file(n + "/node.log");
        const std::string children =
            read_whole_file(fmt::format("/proc/{}/task/{}/children", node.unshare, node.unshare));
        node.init = std::atoi(children.c_str());
        ASSERT_GT(node.init, 0);

        const std::string hub = std::to_string(hub_);
        const std::string veth = fmt::format("v{}", i);
        const std::vector<std::vector<std::string>> wiring{
            {"/usr/bin/nsenter", "-t", hub, "-n", "ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0",
             "netns", std::to_string(node.init)},
            {"/usr/bin/nsenter", "-t", hub, "-n", "ip", "link", "set", veth, "master", "br0", "up"},
            {"/usr/bin/nsenter", "-t", std::to_string(node.init), "-n", "ip", "addr", "add",
             fmt::format("10.213.0.{}/24", i + 1), "dev", "eth0"},
            {"/usr/bin/nsenter", "-t", std::to_string(node.init), "-n", "ip", "link", "set", "eth0", "up"},
        };
        for (const auto& argv : wiring) {
            const auto r = run_process(argv);
            ASSERT_EQ(r.status, 0) << argv[5] << ": " << r.err;
        }

        BusPeersOptions standin_only;
        standin_only.firewalld = false;
        standin_only.network_manager = false;
        node.bus = std::make_unique<BusPeers>(standin_only);
        if (i > 0) {
            // What systemd's unit does on a joining node: the server with the node's own options.
            node.bus->set_control(fmt::format(
                "run-on-start mariadb.service /usr/bin/nsenter -t {} -p -m -u -n -- /usr/sbin/mariadbd --user=mysql",
                node.init));
        }
        nodes_.push_back(std::move(node));
    }

    // Every output of the run, which must never show the password (plain or escaped).
    void expect_no_password(const std::string& what, const std::string& text) {
        outputs_seen_ += text.size();
        EXPECT_EQ(text.find("Gal'era"), std::string::npos) << what;
        EXPECT_EQ(text.find("Gal\\'era"), std::string::npos) << what;
    }

    std::string work_;
    std::string foreign_temp_table_;
    pid_t hub_ = -1;
    pid_t init_db_ = -1;
    std::vector<Node> nodes_;
    std::size_t outputs_seen_ = 0;
};

// One line of init-db's wait, as printed after its "\r".
struct Reading {
    GaleraStatus status;
    long seconds = 0;
    bool new_line = false;  // followed by " \n"
};

std::vector<Reading> parse_readings(const std::string& text) {
    static const std::regex LINE(
        "Galera status: cluster_size=(\\d+), cluster_status=([^,]*), local_state=([^,]*), ready=([^,]*), "
        "connected=([^ ]*) - Please run jixadm setup join-db - (\\d+) seconds( \\n)?");
    std::vector<Reading> readings;
    std::size_t at = 0;
    while ((at = text.find('\r', at)) != std::string::npos) {
        const auto end = text.find('\r', at + 1);
        const std::string piece = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        std::smatch m;
        if (!std::regex_match(piece, m, LINE)) {
            ADD_FAILURE() << "not a reading: " << piece;
            break;
        }
        Reading r;
        r.status.cluster_size = std::stoull(m[1]);
        r.status.cluster_status = m[2];
        r.status.local_state = m[3];
        r.status.ready = m[4];
        r.status.connected = m[5];
        r.seconds = std::stol(m[6]);
        r.new_line = m[7].matched;
        readings.push_back(r);
        at += 1;
    }
    return readings;
}

TEST_F(GaleraCluster, InitAndJoinFormTheClusterWhichReplicatesReportsAndSurvivesTheLossOfANode) {
    // setup config on every node.
    for (const auto& node : nodes_) {
        const auto r = node.jixadm({"setup", "config", "-u", "http://10.213.0.1", "-l", "8080", "-c", "3", "-g",
                                    GALERA_NODES, "-p", PASSWORD});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_no_password("setup config", r.out + r.err);
    }

    // init-db on node 0 in the background; the server it starts inherits its output files.
    const auto& n0 = nodes_[0];
    const std::string init_out = work_ + "/init-db.out";
    const std::string init_err = work_ + "/init-db.err";
    write_file(init_out, "");
    write_file(init_err, "");
    init_db_ = spawn(n0.enter({jixadm_bin(), "-c", n0.cfg(), "setup", "init-db", "Acme", "acme.example.com", "Main",
                               "admin@acme.example.com", "Adm1n'pw"}),
                     init_out, init_err, n0.env());
    ASSERT_TRUE(
        wait_until(90s, [&] { return read_whole_file(init_out).find("\rGalera status: ") != std::string::npos; }))
        << read_whole_file(init_out) << read_whole_file(init_err);

    for (int i = 1; i < NODES; ++i) {
        const auto r = nodes_[i].jixadm({"setup", "join-db"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Enabling db\nPlease return to node 0 and check for cluster size\n");
        expect_no_password("join-db", r.out + r.err);
    }

    int init_status = -1;
    ASSERT_TRUE(wait_until(120s, [&] {
        int status = 0;
        if (::waitpid(init_db_, &status, WNOHANG) != init_db_) return false;
        init_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        init_db_ = -1;
        return true;
    })) << read_whole_file(init_out);
    const std::string out = read_whole_file(init_out);
    const std::string err = read_whole_file(init_err);
    expect_no_password("init-db", out + err);
    EXPECT_EQ(init_status, 0) << err;

    // Its lines, in order: the bootstrap, the seed, the readings, the end.
    EXPECT_THAT(out, StartsWith("Initializing mariadb basic DB...\n"
                                "Starting mariadb master DB...\n"
                                "Waiting for mariadb to start...\n"
                                "  Waiting for socket (60 seconds max)...\n"
                                "  Socket found. Sweet!\n"
                                "  Waiting for accepts (60 seconds max)...\n"
                                "  Connected\n"
                                "Creating Authenticaion...\n"
                                "  ALTER USER 'root'@'localhost' IDENTIFIED BY '****'\n"
                                "  CREATE USER 'api'@'localhost' IDENTIFIED BY '****'\n"
                                "  CREATE DATABASE velmor_jix;\n"
                                "  GRANT ALL PRIVILEGES ON velmor_jix.* TO 'api'@'localhost';\n"
                                "  FLUSH PRIVILEGES;\n"
                                "Database Engine started\n"
                                "Connecting to mysql://api:****@127.0.0.1:3306/velmor_jix\n"
                                "Initializing database schema...\n"));
    const std::string initialized =
        "Initial Data Added\nServices enabled\nDatabase initialized. Run jixadm setup join-db on nodes 1 and 2 and "
        "before rebooting node 0.\n";
    const std::string ready =
        "\nGalera cluster is ready: 3 nodes joined, cluster is Primary, local node is Synced.\n"
        "Setup complete. Please reboot all nodes, one at the time...\n"
        "Once completed, continue the setup in the Jix UI\n";
    const auto readings_at = out.find(initialized);
    const auto ready_at = out.rfind(ready);
    ASSERT_NE(readings_at, std::string::npos) << out;
    ASSERT_NE(ready_at, std::string::npos) << out;
    EXPECT_EQ(ready_at + ready.size(), out.size()) << out;
    const auto start = readings_at + initialized.size();
    const auto readings = parse_readings(out.substr(start, ready_at - start));
    ASSERT_FALSE(readings.empty()) << out;
    std::uint64_t last_size = 1;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const auto& r = readings[i];
        const bool last = i + 1 == readings.size();
        EXPECT_EQ(r.status == full_status(3), last) << i;
        // " \n" only when the size changed, and never after the final reading.
        EXPECT_EQ(r.new_line, !last && r.status.cluster_size != last_size) << i;
        if (r.new_line) last_size = r.status.cluster_size;
        if (i > 0) {
            EXPECT_GE(r.seconds, readings[i - 1].seconds);
        }
    }
    EXPECT_EQ(readings.front().status.cluster_size, 1u);
    EXPECT_THAT(n0.bus->calls(), ::testing::Contains(manager_call("StartUnit", "mariadb.service replace")));

    // Every node: three members, Primary, Synced; the accounts took the password as given.
    for (const auto& node : nodes_) {
        // init-db sees the cluster complete from node 0; a joiner may still be finishing its state transfer.
        ASSERT_TRUE(wait_until(60s, [&] { return node.status() == full_status(3); }))
            << node.index << ": " << node.status().cluster_size;
    }

    // Each server, the installer's too, kept to its node's own temporary directory.
    EXPECT_TRUE(std::filesystem::exists(foreign_temp_table_));
    for (const auto& node : nodes_) {
        auto conn = node.connect();
        const auto rows = conn.query_params("SELECT @@tmpdir", std::vector<db::Param>{});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].get_string(0), std::optional<std::string>(node.dir + "/tmp")) << node.index;
    }

    // A row written on node 1 is read on node 2.
    {
        auto writer = nodes_[1].connect();
        writer.exec_text("CREATE TABLE galera_probe (id BIGINT PRIMARY KEY, node INT NOT NULL)");
        const std::vector<db::Param> row{db::param_of(std::int64_t{42}), db::param_of(std::int64_t{1})};
        writer.exec_params("INSERT INTO galera_probe (id, node) VALUES (?, ?)", row);
        auto reader = nodes_[2].connect();
        reader.exec_text("SET SESSION wsrep_sync_wait=1");
        const std::vector<db::Param> key{db::param_of(std::int64_t{42})};
        const auto rows = reader.query_params("SELECT node FROM galera_probe WHERE id=?", key);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].get_i64(0), std::optional<std::int64_t>(1));
    }

    // check db and check node report the whole cluster.
    {
        const auto db = n0.jixadm({"check", "db"});
        EXPECT_EQ(db.status, 0) << db.err;
        EXPECT_EQ(db.out, check_db_text(3));
        const auto node = nodes_[1].jixadm({"check", "node"});
        EXPECT_EQ(node.status, 0) << node.err;
        EXPECT_THAT(node.out, HasSubstr("\n=== Database\n" + check_db_text(3) + "\n=== Disk Space\n"));
        EXPECT_THAT(node.out, HasSubstr(fmt::format("{:<25} {:<14} {:<12} {:<10}\n", "mariadb.service:", "enabled",
                                                    "active", "running")));
        expect_no_password("check", db.out + db.err + node.out + node.err);
    }

    // A steady write load on all three nodes, then a power cut of node 2.
    std::atomic<bool> stop{false};
    std::mutex acked_mutex;
    std::map<int, std::vector<std::int64_t>> acked;
    std::atomic<Clock::rep> cut_at{0};
    std::array<std::atomic<int>, NODES> after_cut{};
    std::vector<std::thread> writers;
    for (int i = 0; i < NODES; ++i) {
        writers.emplace_back([&, i] {
            const auto& node = nodes_[i];
            std::int64_t seq = 0;
            std::optional<db::Connection> conn;
            while (!stop) {
                try {
                    if (!conn) conn.emplace(node.connect());
                    const std::int64_t id = std::int64_t{i + 1} * 1'000'000 + seq;
                    const auto sent = Clock::now().time_since_epoch().count();
                    const std::vector<db::Param> row{db::param_of(id), db::param_of(std::int64_t{i})};
                    conn->exec_params("INSERT INTO galera_probe (id, node) VALUES (?, ?)", row);
                    ++seq;
                    {
                        const std::lock_guard lock(acked_mutex);
                        acked[i].push_back(id);
                    }
                    if (cut_at != 0 && sent > cut_at) ++after_cut[i];
                } catch (const Error&) {
                    // A refused or lost write is not acknowledged; the id is tried again on a new connection.
                    conn.reset();
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
    }
    std::this_thread::sleep_for(2s);
    cut_at = Clock::now().time_since_epoch().count();
    ASSERT_EQ(::kill(nodes_[2].init, SIGKILL), 0);
    // The survivors notice after Galera's suspect timeout and take writes again.
    const bool regrouped =
        wait_until(40s, [&] { return nodes_[0].status() == full_status(2) && nodes_[1].status() == full_status(2); });
    const bool written = wait_until(20s, [&] { return after_cut[0] > 0 && after_cut[1] > 0; });
    std::this_thread::sleep_for(1s);
    stop = true;
    for (auto& t : writers) t.join();
    kill_and_reap(nodes_[2].unshare);
    ASSERT_TRUE(regrouped);
    EXPECT_TRUE(written);

    // Every acknowledged write, the lost node's too, is on both survivors.
    for (int s = 0; s < 2; ++s) {
        auto conn = nodes_[s].connect();
        conn.exec_text("SET SESSION wsrep_sync_wait=1");
        std::set<std::int64_t> stored;
        for (const auto& row : conn.query_params("SELECT id FROM galera_probe", std::vector<db::Param>{}))
            stored.insert(*row.get_i64(0));
        for (const auto& [writer, ids] : acked) {
            EXPECT_FALSE(ids.empty()) << writer;
            std::size_t missing = 0;
            for (const auto id : ids) missing += stored.count(id) == 0 ? 1 : 0;
            EXPECT_EQ(missing, 0u) << "survivor " << s << ", writes acknowledged by node " << writer;
        }
    }
    const auto db = n0.jixadm({"check", "db"});
    EXPECT_EQ(db.status, 0) << db.err;
    EXPECT_EQ(db.out, check_db_text(2));
    expect_no_password("check db", db.out + db.err);
    EXPECT_GT(outputs_seen_, 0u);
}

}  // namespace
}  // namespace jix::testing
