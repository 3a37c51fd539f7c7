/*
 * Runs child programs with fork and execve, collecting their standard output and error through two
 * pipes into a RunResult while polling both, then reaps the child. run_jixadm puts this build's
 * jixadm path in front of the arguments and defaults DEV_CLUSTER_NODE_IDX. write_test_cfg and
 * create_test_schema take the database from db_fixture, so they work only once the test database
 * is set up.
 */
#include "tests/support/jixadm_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jixshared/cfg/cfg_file.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/util/error.hpp"
#include "tests/support/db_fixture.hpp"

extern char** environ;

namespace jix::testing {
namespace {

// Goes through a map so a change replaces the inherited entry of the same name and the result
// comes out sorted by name; changes {"A": "1", "HOME": nullopt} set A=1 and drop HOME. Inherited
// entries without '=' are skipped.
std::vector<std::string> merged_environment(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const EnvChanges& env) {
    if (argv.empty()) throw jix::Error("run_process: no program");
    std::vector<std::string> env_strings = merged_environment(env);
    std::vector<char*> c_argv;
    // execve takes non-const pointers; the strings stay alive in argv and env_strings until after
    // the fork.
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (auto& e : env_strings) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // With close-on-exec these ends vanish in the child at execve, while the dup2 copies on 1 and
    // 2 stay, so the parent sees end of file once the child's side closes its output.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw jix::Error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw jix::Error("fork failed");
    if (pid == 0) {
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // No timeout: a child that keeps its output open blocks this call.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            // Draining both pipes in turn keeps the child from blocking on a full pipe that the
            // parent is not reading.
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3; a child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

std::string jixadm_bin() {
    return JIXADM_BIN;
}

RunResult run_jixadm(const std::vector<std::string>& args, EnvChanges env) {
    // try_emplace keeps the caller's entry, including nullopt, which removes the variable.
    env.try_emplace("DEV_CLUSTER_NODE_IDX", "0");
    std::vector<std::string> argv{jixadm_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env);
}

AdminTempDir::AdminTempDir() {
    // mkdtemp replaces the XXXXXX in the buffer in place with the name of the directory it
    // created.
    std::string pattern = (std::filesystem::temp_directory_path() / "jixadm_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw jix::Error("mkdtemp failed");
    path_ = pattern;
}

AdminTempDir::~AdminTempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string write_test_cfg(const std::string& path, std::optional<std::string> passwd) {
    // Throws when the test database is not set up.
    const auto options = test_db_options();
    ICfgFile file;
    file.corvane = ICorvaneFile{.url = "http://127.0.0.1/",
                                .port = 80,
                                .ssl_cert = std::nullopt,
                                .ssl_key = std::nullopt,
                                .max_con = 1000,
                                .node_log_upload_max_chunk_bytes = 23068672,
                                .cluster_cnt = 3};
    file.db = IDbFile{.user = options.user,
                      .passwd = passwd.value_or(options.password),
                      .db = options.database,
                      .host = options.host,
                      .galera_hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3"}};
    // Overwrites any file already at `path`.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.to_string_pretty();
    return path;
}

void create_test_schema() {
    auto lease = test_pool()->acquire();
    jix::db::Tx tx(*lease);
    // The whole creation or upgrade runs in one transaction, committed only after it returns.
    jix::schema_upgrade::create_or_upgrade(tx);
    tx.commit();
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A non-fatal failure: the test goes on with the empty text.
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace jix::testing
