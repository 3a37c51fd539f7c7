// A three-node MariaDB/Galera cluster for tests of requests that race each other on two nodes: three `mariadbd`
// processes on loopback addresses of their own (127.0.1.x, port 3306 each, so a corvane configured with the address
// reaches its node), the first bootstrapped, the others joining by rsync state transfer. No namespaces and no admin
// program: it forms in seconds, once per test process.
//
//     auto cluster = jix::testing::LoopbackGalera::start(std::filesystem::current_path());
//     auto conn = cluster->connect(0, "");       // root on node 0, over its socket
//     // corvane against node 1: db_host = cluster->address(1), db_user/db_passwd = LoopbackGalera::USER/PASSWORD
//
// The servers run as the system's `mysql` user (needs root) and die with the test process, however it ends; the
// destructor stops them and removes their files, unless the running test has failed: then they stay, for the logs.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "jixshared/db/client.hpp"
#include "tests/support/corvane_process.hpp"

namespace jix::testing {

class LoopbackGalera {
public:
    static constexpr int NODES = 3;
    // The account over TCP, granted everything, that a corvane of the test uses on any node.
    static constexpr const char* USER = "jix_races";
    static constexpr const char* PASSWORD = "races-Pw-1";

    // Picks three free addresses (reserved against other test processes until destruction), makes the nodes'
    // files under `parent`/galera-<first address>, starts the nodes and returns once all three report a primary
    // cluster of three, synced, and the account exists. Throws std::runtime_error, with the end of the failing
    // node's log, when a node ends or the cluster is not complete within two minutes.
    static std::unique_ptr<LoopbackGalera> start(const std::filesystem::path& parent);

    ~LoopbackGalera();
    LoopbackGalera(const LoopbackGalera&) = delete;
    LoopbackGalera& operator=(const LoopbackGalera&) = delete;

    // The address node `i` listens on (port 3306).
    const std::string& address(int i) const { return nodes_.at(static_cast<std::size_t>(i)).address; }

    // The options of a corvane that serves through node `i` alone, on `database`, as the test account, with
    // DEV_CLUSTER_NODE_IDX set to `i`.
    CorvaneOptions corvane_options(int i, const std::string& database) const;

    // A connection as root to node `i` over its socket, `database` selected (empty for none). Reads on it see
    // everything committed on any node before they run (wsrep_sync_wait).
    db::Connection connect(int i, const std::string& database) const;

    // The Unix socket of node `i`, for root and for clients that take a socket path.
    std::filesystem::path socket(int i) const;
    // The error log of node `i` (its mysqld.log).
    std::filesystem::path error_log(int i) const;
    // The directory of the nodes' files (n<i>/ for node i), where a test may keep files of its own.
    const std::filesystem::path& work_dir() const { return work_; }
    // The process id of node `i`'s server, -1 once it is known to have ended.
    pid_t pid(int i) const { return nodes_.at(static_cast<std::size_t>(i)).pid; }

private:
    struct Node {
        std::string address;
        std::filesystem::path dir;
        pid_t pid = -1;
    };

    LoopbackGalera() = default;
    void launch(int i, bool bootstrap);
    void wait_until_complete();
    std::string log_tail(int i) const;

    std::filesystem::path work_;
    std::array<Node, NODES> nodes_;
    int address_lock_ = -1;
};

}  // namespace jix::testing
