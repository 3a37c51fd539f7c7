// setup join-db of the real jixadm inside a private mount namespace (its own /var/lib/mysql and /etc/my.cnf.d),
// with the systemd stand-in on a private bus; and what both join-db and init-db refuse there before they write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bus_peers.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// $1 the directory for the mounts, $2 "fresh", "standalone" or a grastate.dat text, $3 where to copy galera.cnf
// (the data directory's listing after the run goes to $3.data); then jixadm's command line. The exit status is
// jixadm's. With SETUP_LINK set, the data directory holds a symbolic link to it at the setup log's name.
const char* const JOIN_SCRIPT = R"(set -e
t=$1; data=$2; copy=$3; shift 3
mount -t tmpfs tmpfs "$t"
mkdir "$t/up" "$t/work" "$t/mysql"
mount --bind "$t/mysql" /var/lib/mysql
if [ -n "${SETUP_LINK:-}" ]; then ln -s "$SETUP_LINK" /var/lib/mysql/velmor.setup; fi
if [ "$data" != fresh ]; then mkdir /var/lib/mysql/mysql; fi
if [ "$data" != fresh ] && [ "$data" != standalone ]; then printf '%s\n' "$data" > /var/lib/mysql/grastate.dat; fi
mount -t overlay overlay -o lowerdir=/etc,upperdir="$t/up",workdir="$t/work" /etc
mkdir -p /etc/my.cnf.d
rm -f /etc/my.cnf.d/galera.cnf
set +e
"$@"
status=$?
if [ -e /etc/my.cnf.d/galera.cnf ]; then cp /etc/my.cnf.d/galera.cnf "$copy"; fi
ls -A /var/lib/mysql > "$copy.data"
exit $status
)";

class JoinDb : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private bus and mount namespace";
        BusPeersOptions standin_only;
        standin_only.firewalld = false;
        standin_only.network_manager = false;
        peers_ = std::make_unique<BusPeers>(standin_only);
        cfg_ = peers_->file("jix.cfg");
        const auto r = run_jixadm({"-c", cfg_, "setup", "config", "-u", "http://jix.example.com", "-c", "3", "-g",
                                   "10.0.0.1:10.0.0.2:10.0.0.3", "-p", "pw"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::filesystem::create_directory(peers_->file("mnt"));
    }

    // Runs setup join-db with the data directory `data` ("fresh", "standalone" or the text of grastate.dat).
    RunResult join(const std::string& data, const std::string& cfg) const {
        return setup(data, "1", {"-c", cfg, "setup", "join-db"});
    }
    RunResult setup(const std::string& data, const std::string& node_idx, const std::vector<std::string>& args,
                    const EnvChanges& extra = {}) const {
        EnvChanges env = peers_->env();
        env["DEV_CLUSTER_NODE_IDX"] = node_idx;
        for (const auto& [name, value] : extra) env[name] = value;
        std::vector<std::string> argv{"/usr/bin/unshare",  "-m", "--propagation", "private",
                                      "/bin/sh",           "-c", JOIN_SCRIPT,     "sh",
                                      peers_->file("mnt"), data, galera_cnf(),    jixadm_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, env);
    }
    std::string galera_cnf() const { return peers_->file("galera.cnf"); }

    std::unique_ptr<BusPeers> peers_;
    std::string cfg_;
};

TEST_F(JoinDb, AFreshNodeWritesGaleraCnfEnablesAllUnitsAndStartsFirewalldThenMariadb) {
    const auto r = join("fresh", cfg_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Enabling db\nPlease return to node 0 and check for cluster size\n");
    EXPECT_THAT(read_whole_file(galera_cnf()), HasSubstr("gcomm://10.0.0.1,10.0.0.2,10.0.0.3"));
    EXPECT_THAT(peers_->calls(), ElementsAre(manager_call("EnableUnitFiles", ALL_UNITS + " false true"),
                                             manager_call("StartUnit", "firewalld.service replace"),
                                             manager_call("StartUnit", "mariadb.service replace")));
    EXPECT_FALSE(std::filesystem::exists("/etc/my.cnf.d/galera.cnf"));
}

TEST_F(JoinDb, AUsedDataDirectoryIsRefusedBeforeTheConfigurationIsRead) {
    const auto missing = peers_->file("missing.cfg");
    for (const auto& cfg : {cfg_, missing}) {
        const auto r = join("safe_to_bootstrap: 0", cfg);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: Existing configuration found - mariadb should be able to join existing cluster\n");
    }
    EXPECT_THAT(peers_->calls(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(galera_cnf()));
}

TEST_F(JoinDb, AFailingStartKeepsGaleraCnfAndPrintsNoClosingLine) {
    peers_->set_control("fail-start firewalld.service org.freedesktop.systemd1.UnitMasked Unit is masked.");
    const auto r = join("fresh", cfg_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Enabling db\n");
    EXPECT_EQ(r.err, "Error: [org.freedesktop.systemd1.UnitMasked] Unit is masked.\n");
    EXPECT_TRUE(std::filesystem::exists(galera_cnf()));
    EXPECT_THAT(peers_->calls(), ElementsAre(manager_call("EnableUnitFiles", ALL_UNITS + " false true"),
                                             manager_call("StartUnit", "firewalld.service replace")));
}

// Both commands need a fresh data directory and a configuration; neither writes a file, prints a line or calls the
// manager before both are there. init-db also refuses a database name that cannot stand unquoted in its statements.
TEST_F(JoinDb, JoinAndInitRefuseAUsedDataDirectoryOrAMissingConfigurationBeforeWritingAnything) {
    const std::string missing = peers_->file("missing.cfg");
    const std::string odd_name = peers_->file("odd.cfg");
    {
        std::string text = read_whole_file(cfg_);
        const auto at = text.find("velmor_jix");
        ASSERT_NE(at, std::string::npos);
        std::ofstream(odd_name) << text.replace(at, 10, "velmor-jix");
    }
    const std::string used_cluster = "Existing configuration found - mariadb should be able to join existing cluster";
    const std::string no_cfg = "Please run jixadm setup config first.\n\nCaused by:\n    Failed to load config file '" +
                               missing + "': No such file or directory (os error 2)";
    struct Case {
        std::string data;
        std::string cfg;
        std::string error;
    };
    const std::vector<Case> both{
        {"standalone", cfg_, "Existing standalone configuration found..."},
        {"# GALERA saved state\nsafe_to_bootstrap: 0", cfg_, used_cluster},
        {"# GALERA saved state\n  safe_to_bootstrap: 1 ", cfg_, used_cluster + " or bootstrap"},
        {"safe_to_bootstrap: 1", missing, used_cluster + " or bootstrap"},
        {"fresh", missing, no_cfg},
    };
    const std::vector<std::string> seed{"Acme", "acme.com", "Main", "admin@acme.com", "pw"};
    for (const std::string command : {"join-db", "init-db"}) {
        auto cases = both;
        if (command == "init-db") {
            cases.push_back(
                {"fresh", odd_name, "Invalid database name \"velmor-jix\" in db.db: use 1 to 64 letters, digits or _"});
        }
        for (const auto& c : cases) {
            std::vector<std::string> args{"-c", c.cfg, "setup", command};
            if (command == "init-db") args.insert(args.end(), seed.begin(), seed.end());
            const auto before = c.data == "fresh" ? "" : c.data == "standalone" ? "mysql\n" : "grastate.dat\nmysql\n";
            const auto r = setup(c.data, command == "init-db" ? "0" : "1", args);
            EXPECT_EQ(r.status, 1) << command << " " << c.data;
            EXPECT_EQ(r.out, "") << command << " " << c.data;
            EXPECT_EQ(r.err, "Error: " + c.error + "\n") << command << " " << c.data;
            EXPECT_FALSE(std::filesystem::exists(galera_cnf())) << command << " " << c.data;
            EXPECT_EQ(read_whole_file(galera_cnf() + ".data"), before) << command << " " << c.data;
        }
    }
    EXPECT_THAT(peers_->calls(), IsEmpty());
}

// The data directory belongs to the database's account: a symbolic link planted at the setup log's name is refused
// before the installer runs, and its target is neither emptied nor written.
TEST_F(JoinDb, InitRefusesASymbolicLinkAtTheSetupLog) {
    const auto target = peers_->file("target");
    std::ofstream(target) << "kept\n";
    const auto r =
        setup("fresh", "0", {"-c", cfg_, "setup", "init-db", "Acme", "acme.com", "Main", "admin@acme.com", "pw"},
              {{"SETUP_LINK", target}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Initializing mariadb basic DB...\n");
    EXPECT_EQ(r.err,
              "Error: refusing to write /var/lib/mysql/velmor.setup: it is a symbolic link\n\nCaused by:\n    Too "
              "many levels of symbolic links (os error 40)\n");
    EXPECT_EQ(read_whole_file(target), "kept\n");
    EXPECT_EQ(read_whole_file(galera_cnf() + ".data"), "velmor.setup\n");
    EXPECT_THAT(peers_->calls(), IsEmpty());
}

}  // namespace
}  // namespace jix::testing
