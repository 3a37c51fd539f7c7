// The command line of the real jixadm binary: exit statuses of help, version and refusals, the node index computed
// before anything is parsed, and the commands not in this build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::HasSubstr;

TEST(JixadmCommandTree, VersionPrintsRootNameAndVersion) {
    const auto r = run_jixadm({"--version"});
    EXPECT_EQ(r.status, 0);
    // The version line names the root command and its version.
    EXPECT_EQ(r.out, "jixshared 26.5.4\n");
}

TEST(JixadmCommandTree, NoGroupIsAParseError) {
    // Without any group the parser refuses with status 2 and prints nothing on stdout.
    const auto r = run_jixadm({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST(JixadmCommandTree, NodeIndexIsComputedBeforeHelp) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--version"}, {"bogus"}}) {
        // An unparsable node index fails with status 1 even for --help, --version and an unknown
        // command. This shows the variable is read before the arguments.
        const auto r = run_jixadm(args, {{"DEV_CLUSTER_NODE_IDX", "x1"}});
        EXPECT_EQ(r.status, 1) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_EQ(r.err, "Error: invalid digit found in string\n") << args.front();
    }
}

TEST(JixadmCommandTree, SetupAloneShowsItsHelpWithStatusOne) {
    // setup alone prints its help with status 1, and setup --help prints the same text with status
    // 0.
    const auto bare = run_jixadm({"setup"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_THAT(bare.out, HasSubstr("init-dev-db"));
    EXPECT_THAT(bare.out, HasSubstr("Write Config Files "));
    const auto help = run_jixadm({"setup", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, bare.out);
}

TEST(JixadmCommandTree, RefusedValuesEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // -g is last, so with_nodes appends the node list as its value.
    const std::vector<std::string> config{"setup", "config", "-u", "http://x", "-c", "3", "-p", "pw", "-g"};
    auto with_nodes = [&](const std::string& nodes) {
        auto args = config;
        args.push_back(nodes);
        return args;
    };
    // Two addresses are too few. In "a::b" the empty text between the colons is refused as an IP
    // with an empty name. A blank "   " counts as an empty argument.
    const std::vector<Case> cases{
        {with_nodes("10.0.0.1:10.0.0.2"), "Expected exactly 3 IP addresses separated by ':', got 2"},
        {with_nodes("10.0.0.1:10.0.0.2:nope"), "Invalid IP: nope"},
        {with_nodes("10.0.0.1::10.0.0.2"), "Invalid IP: "},
        {{"entity", "create", "   ", "acme.com"}, "Argument cannot be empty"},
        {{"user", "details", "12x"}, "user_id"},
        {{"user", "create", "a@b.com", "pw", "not-a-uuid", "e"}, "Invalid UUID"},
        {{"frobnicate"}, "A subcommand is required"},
    };
    for (const auto& c : cases) {
        const auto r = run_jixadm(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

TEST(JixadmCommandTree, OtherGroupsLoadTheConfigurationFirst) {
    AdminTempDir dir;
    const std::string missing = dir.file("missing.cfg");
    // Each of these groups fails on a missing configuration file with status 1 before its
    // subcommand is looked at.
    for (const std::string group : {"check", "entity", "user", "upgrade"}) {
        const auto r = run_jixadm({"-c", missing, group});
        EXPECT_EQ(r.status, 1) << group;
        EXPECT_EQ(r.err,
                  "Error: Failed to load config file '" + missing + "': No such file or directory (os error 2)\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(JixadmCommandTree, UpgradeWithoutDatabaseCommandShowsHelp) {
    AdminTempDir dir;
    // A password nobody accepts: the help must come without any connection.
    const auto cfg = write_test_cfg(dir.file("jix.cfg"), "wrong-password");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"upgrade"}, {"upgrade", "os"}}) {
        // Both "upgrade --from-env" and "upgrade os" show the upgrade help with status 1 and an
        // empty stderr.
        const auto r = run_jixadm({"-c", cfg, args.front(), args.size() > 1 ? args[1] : "--from-env"});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr("Upgrade the DB"));
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace jix::testing
