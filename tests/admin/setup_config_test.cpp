// setup config, setup channel and setup write-db-config of the real jixadm binary, on configuration files in a
// temporary directory (and galera.cnf inside a private mount namespace).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Expected bytes for the arguments setup_config passes: the host is lowercased, the explicit 443
// is dropped and a trailing slash added; the colon-separated -g list becomes a three-element
// array; the quote in the password is backslash-escaped. The port line reads 80 because no -l is
// given.
const std::string EXPECTED_CFG =
    "channel = \"release\"\n"
    "\n"
    "[corvane]\n"
    "url = \"https://jix.example.com/\"\n"
    "port = 80\n"
    "max_con = 1000\n"
    "node_log_upload_max_chunk_bytes = 23068672\n"
    "cluster_cnt = 12\n"
    "\n"
    "[db]\n"
    "user = \"api\"\n"
    "passwd = \"p\\\"w\"\n"
    "db = \"velmor_jix\"\n"
    "host = \"127.0.0.1\"\n"
    "galera_hosts = [\n"
    "    \"10.1.0.1\",\n"
    "    \"10.1.0.2\",\n"
    "    \"10.1.0.3\",\n"
    "]\n";

// Printed only when the run sets no DEV_CLUSTER_NODE_IDX; with index 2 the next test expects empty
// output.
const std::string CREATED =
    "Config Created. Run jixadm setup firewall next. Then repeat these two commands on the other two cluster "
    "nodes.\n";

// "-c" appears twice: before "setup" it names the configuration path, after "config" it is the
// cluster count that shows up as cluster_cnt = 12. `extra` is appended after the fixed flags, so
// tests add -o, --main or -l without repeating the rest.
RunResult setup_config(const std::string& path, std::vector<std::string> extra = {}, EnvChanges env = {}) {
    std::vector<std::string> args{"-c",    path,
                                  "setup", "config",
                                  "-u",    "https://JIX.example.com:443",
                                  "-c",    "12",
                                  "-g",    "10.1.0.1:10.1.0.2:10.1.0.3",
                                  "-p",    "p\"w"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_jixadm(args, std::move(env));
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly with 0600. A failed stat is recorded as a test failure and
// the zeroed struct then yields 0.
unsigned file_mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Binary mode and truncation make the file hold exactly `text`, which the cases with and without a
// trailing newline rely on.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(JixadmSetupConfig, WritesTheFileWithOwnerOnlyModeAndNamesTheNextStepOnNodeZero) {
    AdminTempDir dir;
    const auto path = dir.file("jix.cfg");
    const auto r = setup_config(path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, CREATED);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_whole_file(path), EXPECTED_CFG);
    EXPECT_EQ(file_mode(path), 0600u);
}

TEST(JixadmSetupConfig, OtherNodesWriteSilentlyAndMainPortAreKept) {
    AdminTempDir dir;
    const auto path = dir.file("jix.cfg");
    const auto r = setup_config(path, {"--main", "-l", "65535"}, {{"DEV_CLUSTER_NODE_IDX", "2"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto text = read_whole_file(path);
    EXPECT_THAT(text, HasSubstr("channel = \"main\"\n"));
    EXPECT_THAT(text, HasSubstr("port = 65535\n"));
}

TEST(JixadmSetupConfig, OnlyASingleCommentLineIsReplacedWithoutOverwrite) {
    struct Case {
        std::string existing;
        bool replaced;
    };
    // Only a file whose entire content is one line starting at column zero with '#' counts as a
    // placeholder. Two comment lines, an empty file, an indented '#' or a real setting make the
    // run fail with status 1 and leave the bytes untouched.
    const std::vector<Case> cases{
        {"# placeholder\n", true}, {"# placeholder", true},         {"#a\n#b\n", false}, {"", false},
        {" # indented\n", false},  {"channel = \"main\"\n", false},
    };
    for (const auto& c : cases) {
        AdminTempDir dir;
        const auto path = dir.file("jix.cfg");
        write(path, c.existing);
        const auto r = setup_config(path);
        if (c.replaced) {
            EXPECT_EQ(r.status, 0) << c.existing;
            EXPECT_EQ(read_whole_file(path), EXPECTED_CFG);
        } else {
            EXPECT_EQ(r.status, 1) << c.existing;
            EXPECT_EQ(r.err, "Error: Configuration file already exists " + path + "\n");
            EXPECT_EQ(read_whole_file(path), c.existing);
            // The forced run on the same file shows that the refusal came from the existing
            // content, not from the arguments.
            const auto forced = setup_config(path, {"-o"});
            EXPECT_EQ(forced.status, 0) << forced.err;
            EXPECT_EQ(read_whole_file(path), EXPECTED_CFG);
        }
    }
}

TEST(JixadmSetupConfig, OverwriteNarrowsTheModeOfAnExistingFile) {
    AdminTempDir dir;
    const auto path = dir.file("jix.cfg");
    write(path, "old\n");
    // The file is widened to 0644 first, so the check proves that overwriting narrows an existing
    // file's mode and not only that new files start at 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(setup_config(path, {"--overwrite"}).status, 0);
    EXPECT_EQ(file_mode(path), 0600u);
}

TEST(JixadmSetupConfig, MissingDirectoryFailsWithTheSystemsMessage) {
    AdminTempDir dir;
    const auto path = dir.file("nowhere/jix.cfg");
    const auto r = setup_config(path);
    EXPECT_EQ(r.status, 1);
    // The OS's ENOENT text is passed through, and the missing parent directory is not created.
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(JixadmSetupChannel, StatusTellsTheChannel) {
    AdminTempDir dir;
    const auto path = dir.file("jix.cfg");
    ASSERT_EQ(setup_config(path).status, 0);
    const auto release = run_jixadm({"-c", path, "setup", "channel"});
    EXPECT_EQ(release.status, 0);
    EXPECT_EQ(release.out, "release\n");
    // The exit status of setup channel carries the channel: 0 for release, 1 for main, with the
    // name printed both times, so status 1 here is not a failure.
    ASSERT_EQ(setup_config(path, {"-o", "--main"}).status, 0);
    const auto main = run_jixadm({"-c", path, "setup", "channel"});
    EXPECT_EQ(main.status, 1);
    EXPECT_EQ(main.out, "main\n");
}

TEST(JixadmSetupChannel, MissingConfigurationPointsToSetupConfig) {
    AdminTempDir dir;
    const auto path = dir.file("jix.cfg");
    const auto r = run_jixadm({"-c", path, "setup", "channel"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: Please run jixadm setup config first.\n"
              "\n"
              "Caused by:\n"
              "    Failed to load config file '" +
                  path + "': No such file or directory (os error 2)\n");
}

// Runs jixadm in a private mount namespace whose /etc is an overlay on a private tmpfs, so that
// /etc/my.cnf.d/galera.cnf can be written and read without touching the host; prints the file after the run.
TEST(JixadmSetupWriteDbConfig, WritesGaleraCnfForJoining) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    AdminTempDir dir;
    const auto cfg = dir.file("jix.cfg");
    ASSERT_EQ(setup_config(cfg, {}, {{"DEV_CLUSTER_NODE_IDX", "1"}}).status, 0);
    // $1 is the mount directory and the remaining arguments are the jixadm command line. A tmpfs
    // on that directory holds the overlay's upper and work dirs, so writes under /etc land in
    // memory and vanish with the namespace. With set -e, any failing step, the jixadm run
    // included, ends the script nonzero; on success it prints status=0 and then the written file.
    const std::string script =
        "set -e; t=\"$1\"; shift; mount -t tmpfs tmpfs \"$t\"; mkdir \"$t/up\" \"$t/work\"; "
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$t/up\",workdir=\"$t/work\" /etc; "
        "mkdir -p /etc/my.cnf.d; \"$@\"; echo \"status=$?\"; cat /etc/my.cnf.d/galera.cnf";
    const auto mnt = dir.file("mnt");
    std::filesystem::create_directory(mnt);
    // "sh" fills $0 of the inline script, which makes mnt its $1 and everything after it "$@".
    const auto r = run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", mnt, jixadm_bin(), "-c", cfg,
                                "setup", "write-db-config"},
                               {{"DEV_CLUSTER_NODE_IDX", "1"}});
    // A failure whose stderr mentions mount means the host refused the namespace mounts, which
    // skips the test instead of failing it.
    if (r.status != 0 && r.err.find("mount") != std::string::npos) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("status=0\n"));
    EXPECT_THAT(r.out, HasSubstr("gcomm://10.1.0.1,10.1.0.2,10.1.0.3"));
    EXPECT_THAT(r.out, HasSubstr("10.1.0.2"));
    // The host's own /etc never receives the file, showing that the overlay kept the write inside
    // the namespace.
    EXPECT_FALSE(std::filesystem::exists("/etc/my.cnf.d/galera.cnf"));
}

TEST(JixadmSetupWriteDbConfig, MissingConfigurationPointsToSetupConfig) {
    AdminTempDir dir;
    const auto r = run_jixadm({"-c", dir.file("jix.cfg"), "setup", "write-db-config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: Please run jixadm setup config first.\n\nCaused by:\n"));
}

}  // namespace
}  // namespace jix::testing
