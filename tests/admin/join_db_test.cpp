// setup join-db of the real jixadm inside a private mount namespace (its own /var/lib/mysql and /etc/my.cnf.d),
// with the systemd stand-in on a private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/bus_peers.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// $1 the directory for the mounts, $2 "fresh" or a grastate.dat text, $3 where to copy galera.cnf; then jixadm's
// command line. The exit status is jixadm's.
const char* const JOIN_SCRIPT = R"(set -e
t=$1; data=$2; copy=$3; shift 3
mount -t tmpfs tmpfs "$t"
mkdir "$t/up" "$t/work" "$t/mysql"
mount --bind "$t/mysql" /var/lib/mysql
if [ "$data" != fresh ]; then mkdir /var/lib/mysql/mysql; printf '%s\n' "$data" > /var/lib/mysql/grastate.dat; fi
mount -t overlay overlay -o lowerdir=/etc,upperdir="$t/up",workdir="$t/work" /etc
mkdir -p /etc/my.cnf.d
rm -f /etc/my.cnf.d/galera.cnf
set +e
"$@"
status=$?
if [ -e /etc/my.cnf.d/galera.cnf ]; then cp /etc/my.cnf.d/galera.cnf "$copy"; fi
exit $status
)";

const std::string ALL_UNITS = "[firewalld.service, quennel.service, mariadb.service, dravik.service, corvane.service]";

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

    // Runs setup join-db with the data directory `data` ("fresh" or the text of grastate.dat).
    RunResult join(const std::string& data, const std::string& cfg) const {
        EnvChanges env = peers_->env();
        env["DEV_CLUSTER_NODE_IDX"] = "1";
        return run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", JOIN_SCRIPT, "sh",
                            peers_->file("mnt"), data, galera_cnf(), jixadm_bin(), "-c", cfg, "setup", "join-db"},
                           env);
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

}  // namespace
}  // namespace jix::testing
