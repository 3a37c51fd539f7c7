#include "jixshared/db/db_util.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "jixshared/util/error.hpp"

namespace jix {
namespace {

namespace fs = std::filesystem;

// Every test works in a temporary directory of its own: DbPaths points the data directory, galera.cnf and the
// server program there, never at the host's real paths.
class DBUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "jix_db_util_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        paths_.data_dir = (dir_ / "mysql_data").string();
        paths_.galera_cnf = (dir_ / "galera.cnf").string();
        paths_.mariadbd = (dir_ / "mariadbd").string();
        fs::create_directory(paths_.data_dir);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static JixCfg cfg_with(std::vector<std::string> galera_hosts, std::uint8_t node_idx) {
        JixCfg cfg;
        cfg.db.galera_hosts = std::move(galera_hosts);
        cfg.cluster_node_idx = node_idx;
        cfg.host_name = "jix-mgmt1";
        cfg.corvane.max_con = 250;
        return cfg;
    }

    // The message of the jix::Error `f` throws, or "(no error)".
    template <class F>
    static std::string error_of(F&& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.message();
        }
        return "(no error)";
    }

    fs::path dir_;
    DbPaths paths_;
};

TEST_F(DBUtilTest, DataDirectoryStates) {
    struct Case {
        const char* name;
        bool mysql_dir;
        std::optional<std::string> grastate;  // nullopt: no grastate.dat
        DbDirState expected;
    };
    const std::vector<Case> cases = {
        {"empty directory", false, std::nullopt, DbDirState::Fresh},
        {"state file without mysql/", false, "safe_to_bootstrap: 1\n", DbDirState::Fresh},
        {"mysql/ without state file", true, std::nullopt, DbDirState::Standalone},
        {"safe line alone", true, "safe_to_bootstrap: 1", DbDirState::ClusterSafeToBootstrap},
        {"safe line among others", true,
         "# GALERA saved state\nversion: 2.1\nuuid:    6b1bc2a4-0000-0000-0000-000000000000\nseqno:   -1\n"
         "safe_to_bootstrap: 1\n",
         DbDirState::ClusterSafeToBootstrap},
        {"safe line with blanks around", true, "seqno: 5\n \t safe_to_bootstrap: 1  \n",
         DbDirState::ClusterSafeToBootstrap},
        {"safe line with CR LF", true, "seqno: 5\r\nsafe_to_bootstrap: 1\r\n", DbDirState::ClusterSafeToBootstrap},
        {"value 0", true, "safe_to_bootstrap: 0\n", DbDirState::ClusterMember},
        {"no blank after the colon", true, "safe_to_bootstrap:1\n", DbDirState::ClusterMember},
        {"two blanks after the colon", true, "safe_to_bootstrap:  1\n", DbDirState::ClusterMember},
        {"empty file", true, "", DbDirState::ClusterMember},
    };
    for (const auto& c : cases) {
        fs::remove_all(paths_.data_dir);
        fs::create_directory(paths_.data_dir);
        if (c.mysql_dir) fs::create_directory(fs::path(paths_.data_dir) / "mysql");
        if (c.grastate) std::ofstream(fs::path(paths_.data_dir) / "grastate.dat", std::ios::binary) << *c.grastate;
        EXPECT_EQ(DBUtil::get_db_cfg_status(paths_), c.expected) << c.name;
    }
}

TEST_F(DBUtilTest, LinksAreFollowedAndOtherKindsOfStateFileCountAsAbsent) {
    const fs::path data(paths_.data_dir);
    fs::create_directory(dir_ / "real_mysql");
    fs::create_directory_symlink(dir_ / "real_mysql", data / "mysql");
    fs::create_directory(data / "grastate.dat");
    EXPECT_EQ(DBUtil::get_db_cfg_status(paths_), DbDirState::Standalone);

    fs::remove(data / "grastate.dat");
    std::ofstream(dir_ / "real_grastate.dat") << "safe_to_bootstrap: 1\n";
    fs::create_symlink(dir_ / "real_grastate.dat", data / "grastate.dat");
    EXPECT_EQ(DBUtil::get_db_cfg_status(paths_), DbDirState::ClusterSafeToBootstrap);
}

TEST_F(DBUtilTest, UnreadableStateFileCountsAsEmpty) {
    const fs::path data(paths_.data_dir);
    fs::create_directory(data / "mysql");
    // A regular file whose reading fails even for root: the process's own memory at offset 0.
    fs::create_symlink("/proc/self/mem", data / "grastate.dat");
    EXPECT_EQ(DBUtil::get_db_cfg_status(paths_), DbDirState::ClusterMember);
}

TEST_F(DBUtilTest, CheckDbFreshNamesTheStateFound) {
    const fs::path data(paths_.data_dir);
    EXPECT_EQ(error_of([&] { DBUtil::check_db_fresh(paths_); }), "(no error)");

    fs::create_directory(data / "mysql");
    EXPECT_EQ(error_of([&] { DBUtil::check_db_fresh(paths_); }), "Existing standalone configuration found...");

    std::ofstream(data / "grastate.dat") << "safe_to_bootstrap: 0\n";
    EXPECT_EQ(error_of([&] { DBUtil::check_db_fresh(paths_); }),
              "Existing configuration found - mariadb should be able to join existing cluster");

    std::ofstream(data / "grastate.dat") << "safe_to_bootstrap: 1\n";
    EXPECT_EQ(error_of([&] { DBUtil::check_db_fresh(paths_); }),
              "Existing configuration found - mariadb should be able to join existing cluster or bootstrap");
}

TEST_F(DBUtilTest, GaleraCfgTextForJoinAndBootstrap) {
    const auto cfg = cfg_with({"A", "B", "C"}, 1);
    const std::string head =
        "[mysqld]\n"
        "bind-address=0.0.0.0\n"
        "wsrep_on=ON\n"
        "wsrep_provider=/usr/lib64/galera/libgalera_smm.so\n"
        "wsrep_cluster_name=velmor-galera\n";
    const std::string tail =
        "wsrep_node_name=jix-mgmt1\n"
        "wsrep_node_address=B\n"
        "wsrep_sst_method=rsync\n"
        "binlog_format=ROW\n"
        "default_storage_engine=InnoDB\n"
        "innodb_buffer_pool_size=1365M\n"
        "max_connections=250\n";
    EXPECT_EQ(DBUtil::galera_cfg_text(cfg, false, 1365), head + "wsrep_cluster_address=gcomm://A,B,C\n" + tail);
    EXPECT_EQ(DBUtil::galera_cfg_text(cfg, true, 1365), head + "wsrep_cluster_address=gcomm://\n" + tail);
}

TEST_F(DBUtilTest, GaleraCfgUsesTheFirstThreeHostsAndTrimsLines) {
    auto cfg = cfg_with({"A", "B", "C", "D"}, 2);
    cfg.host_name = "jix-mgmt2 ";
    const std::string text = DBUtil::galera_cfg_text(cfg, false, 8);
    EXPECT_NE(text.find("\nwsrep_cluster_address=gcomm://A,B,C\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nwsrep_node_name=jix-mgmt2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nwsrep_node_address=C\n"), std::string::npos) << text;
}

TEST_F(DBUtilTest, WriteCfgFileWritesThirteenLinesWithOneFinalLineFeed) {
    std::ofstream(paths_.galera_cnf) << std::string(4096, 'x') << "\nold content that must go\n";
    const auto cfg = cfg_with({"A", "B", "C"}, 1);
    DBUtil::write_cfg_file(cfg, false, paths_);

    const std::string text = read(paths_.galera_cnf);
    EXPECT_EQ(text, DBUtil::galera_cfg_text(cfg, false, DBUtil::get_innodb_mb()));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
}

TEST_F(DBUtilTest, WriteCfgFileRefusesBadHostListsBeforeWriting) {
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        std::uint8_t idx;
        bool bootstrap;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"join with two hosts",
         {"A", "B"},
         1,
         false,
         "Joining the Galera cluster needs the addresses of all three management nodes in db.galera_hosts, found 2"},
        {"index equal to the host count",
         {"A", "B", "C"},
         3,
         false,
         "Cluster node index 3 has no Galera host: db.galera_hosts lists 3 entries"},
        {"bootstrap without hosts",
         {},
         0,
         true,
         "Cluster node index 0 has no Galera host: db.galera_hosts lists 0 entries"},
        {"line feed in a host",
         {"A", "B\nwsrep_on=OFF", "C"},
         0,
         false,
         "Invalid db.galera_hosts entry for galera.cnf: it holds a line break or another control character"},
    };
    for (const auto& c : cases) {
        const auto cfg = cfg_with(c.hosts, c.idx);
        EXPECT_EQ(error_of([&] { DBUtil::write_cfg_file(cfg, c.bootstrap, paths_); }), c.message) << c.name;
        EXPECT_FALSE(fs::exists(paths_.galera_cnf)) << c.name;
    }
    // Bootstrapping needs only this node's own entry.
    DBUtil::write_cfg_file(cfg_with({"A"}, 0), true, paths_);
    EXPECT_TRUE(fs::exists(paths_.galera_cnf));
}

TEST_F(DBUtilTest, WriteCfgFileIntoAMissingDirectoryFailsWithTheOsError) {
    paths_.galera_cnf = (dir_ / "no_such_dir" / "galera.cnf").string();
    try {
        DBUtil::write_cfg_file(cfg_with({"A", "B", "C"}, 0), false, paths_);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Unable to write cfg file " + paths_.galera_cnf);
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], "No such file or directory (os error 2)");
    }
}

TEST_F(DBUtilTest, StartNewClusterRunsTheServerWithTheConsoleOptions) {
    const fs::path args_file = dir_ / "args";
    std::ofstream(paths_.mariadbd) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\n";
    fs::permissions(paths_.mariadbd, fs::perms::owner_all);

    ::testing::internal::CaptureStderr();
    DBUtil::start_new_cluster(paths_).wait();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read(args_file), "--user=mysql\n--datadir=" + paths_.data_dir + "\n--wsrep-new-cluster\n--console\n");
}

TEST_F(DBUtilTest, StartNewClusterReportsAProgramThatCannotStart) {
    paths_.mariadbd = (dir_ / "no_such_mariadbd").string();
    ::testing::internal::CaptureStderr();
    DBUtil::start_new_cluster(paths_).wait();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to run mariadb new cluster\n");
}

TEST(DBUtilPool, PoolIsBuiltFromTheUrlWithoutContactingTheServer) {
    // 192.0.2.1 is a documentation address: nothing answers there, and nothing needs to.
    const auto pool = DBUtil::get_pool(boost::urls::parse_uri("mysql://api:p%40ss@192.0.2.1:3306/velmor_jix").value());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(pool->options().host, "192.0.2.1");
    EXPECT_EQ(pool->options().user, "api");
    EXPECT_EQ(pool->options().password, "p@ss");
    EXPECT_EQ(pool->options().database, "velmor_jix");

    EXPECT_THROW(DBUtil::get_pool(boost::urls::parse_uri("http://api@192.0.2.1:3306/velmor_jix").value()), Error);
}

TEST(GaleraStatusRows, ClusterSizeReadsOnlyAnUnsignedDecimal) {
    const struct {
        std::string value;
        std::uint64_t size;
    } cases[] = {
        {"3", 3},
        {"+3", 3},
        {"0", 0},
        {"-1", 0},
        {"", 0},
        {"+", 0},
        {"3a", 0},
        {" 3", 0},
        {"++3", 0},
        {"+-3", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GaleraStatus::from_rows({{"wsrep_cluster_size", c.value}}).cluster_size, c.size) << c.value;
    }
}

TEST(GaleraStatusRows, NamesMatchExactlyAndALaterRowWins) {
    const GaleraStatus status = GaleraStatus::from_rows({
        {"wsrep_cluster_size", "2"},
        {"wsrep_cluster_size", "3"},
        {"wsrep_cluster_status", "Primary"},
        {"WSREP_READY", "OFF"},
        {"wsrep_ready", "on"},
        {"wsrep_local_state_comment", "Synced"},
        {"wsrep_local_state", "4"},
    });
    EXPECT_EQ(status, (GaleraStatus{3, "Primary", "Synced", "on", "unknown"}));
    EXPECT_EQ(GaleraStatus::from_rows({}), (GaleraStatus{0, "unknown", "unknown", "unknown", "unknown"}));
}

}  // namespace
}  // namespace jix
