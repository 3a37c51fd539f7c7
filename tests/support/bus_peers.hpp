// A private system bus for one test, carrying the real firewalld and NetworkManager, each inside a network, mount
// and UTS namespace of the test's own, and the systemd stand-in (tests/fakes/systemd_standin.hpp). Nothing outside
// the test sees them: the host's ruleset, devices, /etc and /run stay as they were. Every file the peers write lands
// in a temporary directory removed at the end.
//
// In the namespace: lo, and a veth pair eth1/eth1p with 10.0.0.1/24 on eth1, set outside NetworkManager (so it does
// not assign eth1 a firewalld zone) unless `nm_profile` asks for a NetworkManager connection profile instead.
//
// The constructor returns once every peer asked for is ready, and sets DBUS_SYSTEM_BUS_ADDRESS in this process, so
// the library's bus operations called from the test and the jixadm runs it starts use this bus. Needs root.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/jixadm_run.hpp"

namespace jix::testing {

struct BusPeersOptions {
    bool firewalld = true;
    bool network_manager = true;
    bool systemd = true;  // the stand-in of systemd's manager
    // eth1's address comes from a NetworkManager connection profile rather than from "ip addr".
    bool nm_profile = false;
    // Further addresses set with "ip addr add" in the namespace: (device, address/prefix); eth1p and lo exist too.
    std::vector<std::pair<std::string, std::string>> extra_addresses;
};

class BusPeers {
public:
    explicit BusPeers(BusPeersOptions options = {});
    ~BusPeers();
    BusPeers(const BusPeers&) = delete;
    BusPeers& operator=(const BusPeers&) = delete;

    // The bus address, "unix:path=<dir>/bus.sock".
    std::string bus_address() const;
    // DBUS_SYSTEM_BUS_ADDRESS for a jixadm run.
    EnvChanges env() const;
    // A file name in the work directory.
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Replaces the stand-in's control file (read by it on every call).
    void set_control(const std::string& text) const;
    // The stand-in's call log so far, one entry per call; clear_calls starts it afresh.
    std::vector<std::string> calls() const;
    void clear_calls() const;

    // Ends firewalld or NetworkManager early, so that its name is gone from the bus.
    void stop_firewalld();
    void stop_network_manager();

    // Runs `argv` inside the peers' namespaces and waits for it.
    RunResult run_in_namespace(const std::vector<std::string>& argv) const;

private:
    void start_bus();
    void start_anchor(const BusPeersOptions& options);
    void start_firewalld();
    void start_network_manager();
    void start_systemd();
    void wait_until_ready(const BusPeersOptions& options);
    void stop_all();
    static void stop(pid_t& pid);
    std::vector<std::string> enter() const;

    AdminTempDir dir_;
    pid_t bus_ = -1;
    pid_t anchor_ = -1;
    pid_t firewalld_ = -1;
    pid_t network_manager_ = -1;
    pid_t systemd_ = -1;
};

// The systemd stand-in's log line for a manager call: "/org/freedesktop/systemd1 org.freedesktop.systemd1.Manager
// <member> <args>".
std::string manager_call(const std::string& member, const std::string& args);

// The units the admin program enables and disables together, as the stand-in logs their list.
inline const std::string ALL_UNITS =
    "[firewalld.service, quennel.service, mariadb.service, dravik.service, corvane.service]";

}  // namespace jix::testing
