#include "jixshared/cfg/jix_cfg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "jixshared/util/error.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix {
namespace {

using testing::with;

namespace fs = std::filesystem;

const std::string VALID_FILE =
    "channel = \"main\"\n"
    "\n"
    "[corvane]\n"
    "url = \"https://jix.example.com/\"\n"
    "port = 8080\n"
    "max_con = 1000\n"
    "node_log_upload_max_chunk_bytes = 1048576\n"
    "cluster_cnt = 10\n"
    "\n"
    "[db]\n"
    "user = \"api\"\n"
    "passwd = \"pw\"\n"
    "db = \"velmor_jix\"\n"
    "host = \"127.0.0.1\"\n"
    "galera_hosts = [\n"
    "    \"10.0.0.1\",\n"
    "    \"10.0.0.2\",\n"
    "    \"10.0.0.3\",\n"
    "]\n";

// Real files in a private directory, and DEV_CLUSTER_NODE_IDX set for the test (the build machines' host names do
// not end in 0, 1 or 2), restored afterwards.
class JixCfgLoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "jix_cfg_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        if (const char* old = std::getenv("DEV_CLUSTER_NODE_IDX")) old_idx_ = old;
        ::setenv("DEV_CLUSTER_NODE_IDX", "1", 1);
    }
    void TearDown() override {
        if (old_idx_) {
            ::setenv("DEV_CLUSTER_NODE_IDX", old_idx_->c_str(), 1);
        } else {
            ::unsetenv("DEV_CLUSTER_NODE_IDX");
        }
        fs::remove_all(dir_);
    }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The message `load` fails with, or "(loaded)".
    std::string load_error(const std::string& content) {
        try {
            JixCfg::load(write("jix.cfg", content));
        } catch (const Error& e) {
            return e.message();
        }
        return "(loaded)";
    }

    fs::path dir_;
    std::optional<std::string> old_idx_;
};

TEST_F(JixCfgLoad, ValidFileGivesTheRecord) {
    const auto cfg =
        JixCfg::load(write("jix.cfg", with(VALID_FILE, "channel", "feature_flags = \"beta; Gpu2\"\nchannel")));
    EXPECT_EQ(cfg.corvane, (JixCfgCorvane{.url = "https://jix.example.com/",
                                          .port = 8080,
                                          .ssl_cert = std::nullopt,
                                          .ssl_key = std::nullopt,
                                          .max_con = 1000,
                                          .node_log_upload_max_chunk_bytes = 1048576,
                                          .cluster_cnt = 10}));
    EXPECT_EQ(cfg.db, (JixCfgDB{.user = "api",
                                .passwd = "pw",
                                .host = "127.0.0.1",
                                .db = "velmor_jix",
                                .galera_hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3"}}));
    EXPECT_EQ(cfg.feature_flags, (std::set<std::string>{"BETA", "GPU2"}));
    EXPECT_EQ(cfg.channel, Channel::main);
    EXPECT_EQ(cfg.cluster_node_idx, 1);
    EXPECT_FALSE(cfg.host_name.empty());
    EXPECT_EQ(cfg.galera_host_of_this_node(), "10.0.0.2");

    EXPECT_TRUE(JixCfg::load(write("plain.cfg", VALID_FILE)).feature_flags.empty());
}

TEST_F(JixCfgLoad, FileProblems) {
    EXPECT_THROW(
        {
            try {
                JixCfg::load((dir_ / "missing.cfg").string());
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
                throw;
            }
        },
        Error);
    EXPECT_THROW(
        {
            try {
                JixCfg::load(dir_.string());
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "Is a directory (os error 21)");
                throw;
            }
        },
        Error);
    EXPECT_EQ(load_error(with(VALID_FILE, "pw", "p\xffw")), "stream did not contain valid UTF-8");
    EXPECT_EQ(load_error("channel = \"main\"\n"), "missing field `corvane` at line 1, column 1");
}

struct LoadCase {
    std::string name;
    std::string content;
    std::string outcome;
};

TEST_F(JixCfgLoad, ValuesAreCheckedInOrder) {
    const std::string cert = write("cert.pem", "c");
    const std::string key = write("key.pem", "k");
    const std::string missing = (dir_ / "none.pem").string();
    const std::string path = (dir_ / "jix.cfg").string();
    auto tls = [&](const std::string& c, const std::string& k) {
        return with(VALID_FILE, "max_con", "ssl_cert = \"" + c + "\"\nssl_key = \"" + k + "\"\nmax_con");
    };
    const LoadCase cases[] = {
        {"empty host", with(VALID_FILE, "host = \"127.0.0.1\"", "host = \"\""),
         "db/host must be at least one host " + path},
        {"empty host before max_con",
         with(with(VALID_FILE, "host = \"127.0.0.1\"", "host = \"\""), "max_con = 1000", "max_con = 99"),
         "db/host must be at least one host " + path},
        {"empty galera_hosts",
         with(with(with(VALID_FILE, "    \"10.0.0.1\",\n", ""), "    \"10.0.0.2\",\n", ""), "    \"10.0.0.3\",\n", ""),
         "(loaded)"},
        {"max_con 99", with(VALID_FILE, "max_con = 1000", "max_con = 99"), "corvane.max_con must be at least 100"},
        {"max_con 100", with(VALID_FILE, "max_con = 1000", "max_con = 100"), "(loaded)"},
        {"max_con before chunk", with(with(VALID_FILE, "max_con = 1000", "max_con = 0"), "= 1048576", "= 0"),
         "corvane.max_con must be at least 100"},
        {"chunk 65536", with(VALID_FILE, "= 1048576", "= 65536"),
         "corvane.node_log_upload_max_chunk_bytes must be greater than 65536"},
        {"chunk 65537", with(VALID_FILE, "= 1048576", "= 65537"), "(loaded)"},
        {"chunk before cert", with(with(VALID_FILE, "= 1048576", "= 65536"), "max_con", "ssl_key = \"/x\"\nmax_con"),
         "corvane.node_log_upload_max_chunk_bytes must be greater than 65536"},
        {"cert without key", with(VALID_FILE, "max_con", "ssl_cert = \"" + cert + "\"\nmax_con"),
         "cert and key must both be set for HTTPS, both be unset for HTTP"},
        {"key without cert", with(VALID_FILE, "max_con", "ssl_key = \"" + key + "\"\nmax_con"),
         "cert and key must both be set for HTTPS, both be unset for HTTP"},
        {"empty cert", tls("", key), "cert and key must both be set for HTTPS, both be unset for HTTP"},
        {"missing cert", tls(missing, missing), "SSL certificate file does not exist: " + missing},
        {"missing key", tls(cert, missing), "SSL key file does not exist: " + missing},
        {"directory as key", tls(cert, dir_.string()), "(loaded)"},
        {"both present", tls(cert, key), "(loaded)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(c.content), c.outcome);
    }

    const auto https = JixCfg::load(write("https.cfg", tls(cert, key)));
    EXPECT_EQ(https.corvane.ssl_cert, cert);
    EXPECT_EQ(https.corvane.ssl_key, key);
}

TEST_F(JixCfgLoad, NodeIndexIsTheLastCheck) {
    ::setenv("DEV_CLUSTER_NODE_IDX", "x", 1);
    EXPECT_EQ(load_error(with(VALID_FILE, "max_con", "ssl_key = \"/x\"\nmax_con")),
              "cert and key must both be set for HTTPS, both be unset for HTTP");
    EXPECT_EQ(load_error(VALID_FILE), "invalid digit found in string");

    ::setenv("DEV_CLUSTER_NODE_IDX", "7", 1);
    const auto cfg = JixCfg::load(write("seven.cfg", VALID_FILE));
    EXPECT_EQ(cfg.cluster_node_idx, 7);
    try {
        cfg.galera_host_of_this_node();
        ADD_FAILURE() << "index 7 of three hosts was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Cluster node index 7 has no Galera host: db.galera_hosts lists 3 entries");
    }
}

TEST(JixCfgFeatureFlags, SplitTrimFilterUpperCase) {
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"beta; NewUI ;x-y;;Gpu2", {"BETA", "NEWUI", "GPU2"}},
        {"A,B", {}},
        {"", {}},
        {";;; ;", {}},
        {"beta;BETA;Beta", {"BETA"}},
        {"a_b;a.b;\xc3\xa4x;ok", {"OK"}},
        {"\t\n\v\f\r one \xc2\x85\xc2\xa0\xe1\x9a\x80", {"ONE"}},
        {"\xe2\x80\x80\xe2\x80\x8a two\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", {"TWO"}},
        {"\xe2\x80\x8b"
         "zw",
         {}},  // U+200B is not white space: the part holds a non-ASCII character
        {"a b", {}},
    };
    for (const auto& [text, flags] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(jix_cfg::parse_feature_flags(text), flags);
    }
}

struct NodeCase {
    std::optional<std::string> host;
    std::optional<std::string> env;
    std::variant<int, std::string> outcome;  // the index, or the error message
};

TEST(JixCfgNodeIndex, FromHostNameOrOverride) {
    const NodeCase cases[] = {
        {"mgmt-0", std::nullopt, 0},
        {"mgmt-1", std::nullopt, 1},
        {"mgmt-2", std::nullopt, 2},
        {"mgmt-3", std::nullopt,
         "Could not get cluster node index Unsupported hostname mgmt-3. Must end in 0, 1, or 2"},
        {"mgmt-2.example.com", std::nullopt,
         "Could not get cluster node index Unsupported hostname mgmt-2.example.com. Must end in 0, 1, or 2"},
        {std::nullopt, std::nullopt, "Could not get system hostname"},
        {"", std::nullopt, "Could not get system hostname"},
        {std::nullopt, "1", "Could not get system hostname"},
        {"mgmt-3", "1", 1},
        {"mgmt-3", "+1", 1},
        {"mgmt-3", "0", 0},
        {"mgmt-3", "007", 7},
        {"mgmt-3", "255", 255},
        {"mgmt-3", " 1", "invalid digit found in string"},
        {"mgmt-3", "1 ", "invalid digit found in string"},
        {"mgmt-3", "+", "invalid digit found in string"},
        {"mgmt-3", "-0", "invalid digit found in string"},
        {"mgmt-3", "++1", "invalid digit found in string"},
        {"mgmt-3", "", "cannot parse integer from empty string"},
        {"mgmt-3", "256", "number too large to fit in target type"},
        {"mgmt-3", "2560x", "number too large to fit in target type"},
        {"mgmt-2", "\xff", 2},  // a value that is not text counts as unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)") + " / " + c.env.value_or("(unset)"));
        try {
            const auto [idx, host] = JixCfg::get_cluster_node_idx(c.host, c.env);
            ASSERT_TRUE(std::holds_alternative<int>(c.outcome)) << "accepted with " << int{idx};
            EXPECT_EQ(idx, std::get<int>(c.outcome));
            EXPECT_EQ(host, *c.host);
        } catch (const Error& e) {
            ASSERT_TRUE(std::holds_alternative<std::string>(c.outcome)) << "refused with " << e.message();
            EXPECT_EQ(e.message(), std::get<std::string>(c.outcome));
        }
    }
}

JixCfgDB db_settings(std::string passwd, std::string host = "127.0.0.1") {
    return JixCfgDB{
        .user = "api", .passwd = std::move(passwd), .host = std::move(host), .db = "velmor_jix", .galera_hosts = {}};
}

TEST(JixCfgDbUrl, CarriesThePasswordEncoded) {
    EXPECT_EQ(db_settings("").get_url().buffer(), "mysql://api@127.0.0.1:3306/velmor_jix");

    for (const std::string passwd : {"pw", "p@ss:w/rd", "%41%", "a b#?[]\\\"'\x01\xc3\xa4", "****"}) {
        SCOPED_TRACE(passwd);
        const auto url = db_settings(passwd).get_url();
        EXPECT_EQ(url.password(), passwd);
        EXPECT_EQ(url.user(), "api");
        EXPECT_EQ(url.host(), "127.0.0.1");
        EXPECT_EQ(url.port_number(), 3306);
        EXPECT_EQ(url.path(), "/velmor_jix");
    }
}

TEST(JixCfgDbUrl, HostFaultsGiveTheParsersMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:3307", "invalid port number"},
        {"my host", "invalid domain character"},
        {"", "empty host"},
        {"[::1", "invalid IPv6 address"},
    };
    for (const auto& [host, message] : cases) {
        SCOPED_TRACE(host);
        try {
            db_settings("pw", host).get_url();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

TEST(JixCfgDbUrl, MaskedUrlNeverHoldsThePassword) {
    EXPECT_EQ(db_settings("s3cr@t:/").masked_url(), "mysql://api:****@127.0.0.1:3306/velmor_jix");
    EXPECT_EQ(db_settings("").masked_url(), "mysql://api@127.0.0.1:3306/velmor_jix");
    const auto unbuildable = db_settings("s3cret", "my host").masked_url();
    EXPECT_EQ(unbuildable, "mysql://api@my host:3306/velmor_jix");
    EXPECT_EQ(unbuildable.find("s3cret"), std::string::npos);
}

TEST(JixCfgCheckCert, BothOrNeither) {
    EXPECT_EQ(JixCfg::check_cert(std::nullopt, std::nullopt),
              (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
    EXPECT_EQ(JixCfg::check_cert("/", "/").first, "/");
    const std::string pairing = "cert and key must both be set for HTTPS, both be unset for HTTP";
    for (const auto& [cert, key] :
         std::initializer_list<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"/", std::nullopt}, {std::nullopt, "/"}, {"", "/"}, {"/", ""}}) {
        try {
            JixCfg::check_cert(cert, key);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), pairing);
        }
    }
}

}  // namespace
}  // namespace jix
