// Runs the real jixadm binary (or any program) as a child process for the admin tests and captures what it wrote
// and how it ended. Also writes the configuration files those runs read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jix::testing {

struct RunResult {
    int status = -1;  // the exit status; 128 + the signal number when a signal ended the process
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// Environment changes for one run: a value sets the variable, nullopt removes it. Everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `argv` (argv[0] is the program's path) with standard input empty and waits for it.
RunResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {});

// The jixadm binary of this build.
std::string jixadm_bin();

// Runs jixadm with `args`. DEV_CLUSTER_NODE_IDX is "0" unless `env` says otherwise, so the host's name never
// matters.
RunResult run_jixadm(const std::vector<std::string>& args, EnvChanges env = {});

// A directory of its own under the system's temporary directory, removed with everything in it at destruction.
class AdminTempDir {
public:
    AdminTempDir();
    ~AdminTempDir();
    AdminTempDir(const AdminTempDir&) = delete;
    AdminTempDir& operator=(const AdminTempDir&) = delete;
    const std::string& path() const noexcept { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes a configuration file at `path` naming the test server and this process's test database (db_fixture.hpp),
// with `passwd` as the database password when given (the test account's otherwise). Returns `path`.
std::string write_test_cfg(const std::string& path, std::optional<std::string> passwd = std::nullopt);

// Brings this process's test database to the latest schema (as "setup init-dev-db" would, without the seed).
void create_test_schema();

// Reads a whole file; an unreadable one fails the calling test and gives "".
std::string read_whole_file(const std::string& path);

}  // namespace jix::testing
