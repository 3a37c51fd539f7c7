/*
 * Sets up a private D-Bus system bus in a work directory, a network, mount and UTS namespace held
 * open by a sleeping shell, and, as the options ask, firewalld and NetworkManager run inside that
 * namespace plus the SYSTEMD_STANDIN_BIN process; it then waits until each one answers on the bus.
 * The constructor starts the bus first, because it exports DBUS_SYSTEM_BUS_ADDRESS for every later
 * connection. It starts the anchor next, because the daemons are entered through the anchor's pid.
 * The pid fields are the shared state: a value of zero or less means not running, and stop resets
 * a pid to -1, so stop_all can run after a partial start and again from the destructor. The
 * systemd process is driven through two files: set_control writes the control text and calls()
 * reads back the calls it logged.
 */
#include "tests/support/bus_peers.hpp"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "jixshared/util/error.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

using Clock = std::chrono::steady_clock;
// READY_LIMIT bounds each wait for the bus, the namespace or a daemon. STOP_LIMIT is how long stop
// waits after SIGTERM before it sends SIGKILL.
constexpr auto READY_LIMIT = std::chrono::seconds(30);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);

// In the default context, owning names and sending method calls are denied, so only policies added
// through the includedir can allow them. Any user may connect, and replies and errors pass only
// when requested. @DIR@ becomes the work directory.
const char* const BUS_CONF = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)";

// Kept away from polkit, resolv.conf, the host name and automatic profiles.
const char* const NM_CONF = R"([main]
plugins=keyfile
auth-polkit=false
dns=none
rc-manager=unmanaged
hostname-mode=none
systemd-resolved=false
dhcp=internal
no-auto-default=*
[keyfile]
path=@DIR@/nm/connections
[logging]
level=INFO
)";

const char* const NM_PROFILE = R"([connection]
id=eth1
type=ethernet
interface-name=eth1

[ipv4]
method=manual
address1=10.0.0.1/24

[ipv6]
method=disabled
)";

// The anchor: owns the namespaces until it is ended. $1 the work directory, $2 "profile" or "plain", then pairs of
// device and address/prefix. The mounts give the daemons private /run, /etc/firewalld, /var/lib/NetworkManager and
// resolv.conf; the read-only sysfs keeps NetworkManager from waiting for udev.
const char* const ANCHOR_SCRIPT = R"(set -e
W=$1; MODE=$2; shift 2
hostname mgmt-0
ip link set lo up
ip link add eth1 type veth peer name eth1p
ip link set eth1 up
ip link set eth1p up
if [ "$MODE" = plain ]; then ip addr add 10.0.0.1/24 dev eth1; fi
while [ $# -ge 2 ]; do ip addr add "$2" dev "$1"; shift 2; done
mount -t tmpfs tmpfs /run
mkdir -p /run/NetworkManager /run/firewalld
mount --bind "$W/fw-etc" /etc/firewalld
mount --bind "$W/nm/lib" /var/lib/NetworkManager
touch "$W/nm/resolv.conf"
mount --bind "$W/nm/resolv.conf" /etc/resolv.conf
mount -t sysfs -o ro sysfs /sys
touch "$W/ns.ready"
exec sleep infinity
)";

// Replaces every @DIR@: for example, "unix:path=@DIR@/bus.sock" with dir "/tmp/w" becomes
// "unix:path=/tmp/w/bus.sock".
std::string replace_dir(std::string text, const std::string& dir) {
    const std::string marker = "@DIR@";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), dir);
    }
    return text;
}

// Starts `argv` with its output appended to `log`; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    // These pointers point into the strings of `argv`, which stays alive across fork. The
    // const_cast is only there because execvp takes non-const pointers.
    std::vector<char*> c_argv;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw Error("fork failed");
    // In the child: stdin comes from /dev/null, and stdout and stderr both append to `log`. If
    // execvp fails, _exit(127) ends the child without it running on as a copy of the test.
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    return pid;
}

// Retries `ready` (bus errors count as "not yet") until it holds; throws naming `what` after READY_LIMIT.
void wait_for(const std::string& what, const std::function<bool()>& ready) {
    // Only sdbus errors mean "not yet"; any other exception leaves at once. Attempts are 20 ms
    // apart.
    const auto deadline = Clock::now() + READY_LIMIT;
    for (;;) {
        try {
            if (ready()) return;
        } catch (const sdbus::Error&) {
        }
        // The deadline is checked after each attempt, so a late first attempt can still succeed.
        if (Clock::now() > deadline) throw Error("bus peers: " + what + " did not become ready");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool name_has_owner(sdbus::IConnection& connection, const std::string& name) {
    const auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
    return owned;
}

// The IPv4 addresses NetworkManager reports, by device name.
std::multimap<std::string, std::string> nm_addresses(sdbus::IConnection& connection) {
    const std::string nm = "org.freedesktop.NetworkManager";
    const auto manager = sdbus::createProxy(connection, nm, "/org/freedesktop/NetworkManager");
    std::vector<sdbus::ObjectPath> devices;
    manager->callMethod("GetDevices").onInterface(nm).storeResultsTo(devices);
    std::multimap<std::string, std::string> found;
    for (const auto& path : devices) {
        const auto device = sdbus::createProxy(connection, nm, path);
        const auto name = device->getProperty("Interface").onInterface(nm + ".Device").get<std::string>();
        const auto config = device->getProperty("Ip4Config").onInterface(nm + ".Device").get<sdbus::ObjectPath>();
        if (config == "/") continue;
        const auto ip4 = sdbus::createProxy(connection, nm, config);
        const auto data = ip4->getProperty("AddressData")
                              .onInterface(nm + ".IP4Config")
                              .get<std::vector<std::map<std::string, sdbus::Variant>>>();
        for (const auto& entry : data) {
            if (const auto it = entry.find("address"); it != entry.end()) {
                found.emplace(name, it->second.get<std::string>());
            }
        }
    }
    return found;
}

}  // namespace

BusPeers::BusPeers(BusPeersOptions options) {
    try {
        start_bus();
        start_anchor(options);
        if (options.firewalld) start_firewalld();
        if (options.network_manager) start_network_manager();
        if (options.systemd) start_systemd();
        wait_until_ready(options);
    } catch (...) {
        // Stops whatever was started before the failure; stop ignores pids that were never set.
        stop_all();
        throw;
    }
}

BusPeers::~BusPeers() {
    stop_all();
}

// Both daemons get SIGTERM before either is waited on, so their shutdowns overlap. stop sends
// SIGTERM again, which is harmless.
void BusPeers::stop_all() {
    // NetworkManager and firewalld first (firewalld takes about a second to flush its ruleset), then the anchor,
    // which takes the namespaces with it, then the stand-in and the bus.
    if (network_manager_ > 0) ::kill(network_manager_, SIGTERM);
    if (firewalld_ > 0) ::kill(firewalld_, SIGTERM);
    stop(network_manager_);
    stop(firewalld_);
    stop(anchor_);
    stop(systemd_);
    stop(bus_);
}

void BusPeers::stop(pid_t& pid) {
    // Polls waitpid every 10 ms. A negative result, such as a child already reaped, also ends the
    // wait. After STOP_LIMIT the process is killed and reaped with a blocking wait.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + STOP_LIMIT;
    for (;;) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || done < 0) break;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With the pid reset to -1, a later stop_all skips a peer that stop_firewalld or
    // stop_network_manager already ended.
    pid = -1;
}

// The same socket BUS_CONF listens on.
std::string BusPeers::bus_address() const {
    return "unix:path=" + dir_.file("bus.sock");
}

// For child processes that must talk to this bus instead of the host's.
EnvChanges BusPeers::env() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address()}};
}

void BusPeers::start_bus() {
    write_file(dir_.file("bus.conf"), replace_dir(BUS_CONF, dir_.path()));
    // --nofork keeps the daemon as spawn's child, so stop can signal and reap it.
    bus_ = spawn({"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile"},
                 dir_.file("bus.log"));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address().c_str(), 1);
    wait_for("the bus", [&] {
        // The socket can exist before the daemon accepts connections, so readiness also requires a
        // successful connection.
        if (!std::filesystem::exists(dir_.file("bus.sock"))) return false;
        return sdbus::createSystemBusConnection() != nullptr;
    });
}

void BusPeers::start_anchor(const BusPeersOptions& options) {
    namespace fs = std::filesystem;
    // firewalld works on this copy of /etc/firewalld, which the anchor bind-mounts over the real
    // one.
    fs::create_directories(dir_.file("fw-etc"));
    fs::copy("/etc/firewalld", dir_.file("fw-etc"), fs::copy_options::recursive);
    for (const char* sub : {"nm/lib", "nm/connections", "nm/conf.d", "nm/sysconf.d"}) {
        fs::create_directories(dir_.file(sub));
    }
    write_file(dir_.file("nm/NetworkManager.conf"), replace_dir(NM_CONF, dir_.path()));
    if (options.nm_profile) write_file(dir_.file("nm/connections/eth1.nmconnection"), NM_PROFILE, 0600);

    // "anchor" becomes $0 of sh -c, so the work directory is $1, the mode is $2, and each extra
    // device and address follow as pairs.
    std::vector<std::string> argv{"unshare",       "--net",   "--mount",   "--uts",
                                  "--propagation", "private", "/bin/sh",   "-c",
                                  ANCHOR_SCRIPT,   "anchor",  dir_.path(), options.nm_profile ? "profile" : "plain"};
    for (const auto& [device, address] : options.extra_addresses) {
        argv.push_back(device);
        argv.push_back(address);
    }
    anchor_ = spawn(argv, dir_.file("anchor.log"));
    const auto deadline = Clock::now() + READY_LIMIT;
    // The anchor touches ns.ready only after every mount succeeded. If it exits first, set -e
    // stopped it and its log explains why.
    while (!std::filesystem::exists(dir_.file("ns.ready"))) {
        if (::waitpid(anchor_, nullptr, WNOHANG) == anchor_) {
            // waitpid has already reaped the anchor, so stop_all must not wait on it.
            anchor_ = -1;
            throw Error("bus peers: the namespace could not be set up: " + read_whole_file(dir_.file("anchor.log")));
        }
        if (Clock::now() > deadline) throw Error("bus peers: the namespace did not become ready");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The prefix every daemon and run_in_namespace use: join the anchor's network, mount and UTS
// namespaces, with the bus address passed through env.
std::vector<std::string> BusPeers::enter() const {
    return {
        "nsenter", "-t", std::to_string(anchor_), "-n", "-m", "-u", "env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()};
}

void BusPeers::start_firewalld() {
    auto argv = enter();
    argv.insert(argv.end(), {"/usr/sbin/firewalld", "--nofork", "--nopid", "--log-target", "console"});
    firewalld_ = spawn(argv, dir_.file("firewalld.log"));
}

// The config, the state file and the internal config all live under the work directory, so the
// host's NetworkManager files are never read or written.
void BusPeers::start_network_manager() {
    auto argv = enter();
    argv.insert(argv.end(),
                {"/usr/sbin/NetworkManager", "--debug", "--config=" + dir_.file("nm/NetworkManager.conf"),
                 "--config-dir=" + dir_.file("nm/conf.d"), "--system-config-dir=" + dir_.file("nm/sysconf.d"),
                 "--state-file=" + dir_.file("nm/lib/NetworkManager.state"),
                 "--intern-config=" + dir_.file("nm/lib/NetworkManager-intern.conf")});
    network_manager_ = spawn(argv, dir_.file("nm.log"));
}

void BusPeers::start_systemd() {
    systemd_ = spawn({SYSTEMD_STANDIN_BIN, dir_.file("systemd.control"), dir_.file("systemd.calls")},
                     dir_.file("systemd.log"));
}

void BusPeers::wait_until_ready(const BusPeersOptions& options) {
    // One connection serves every readiness check.
    const auto connection = sdbus::createSystemBusConnection();
    if (options.firewalld) {
        wait_for("firewalld", [&] {
            const auto fw =
                sdbus::createProxy(*connection, "org.fedoraproject.FirewallD1", "/org/fedoraproject/FirewallD1");
            return fw->getProperty("state").onInterface("org.fedoraproject.FirewallD1").get<std::string>() == "RUNNING";
        });
    }
    if (options.network_manager) {
        auto expected = options.extra_addresses;
        expected.emplace_back("eth1", "10.0.0.1/24");
        wait_for("NetworkManager", [&] {
            const auto found = nm_addresses(*connection);
            for (const auto& [device, address] : expected) {
                const auto plain = address.substr(0, address.find('/'));
                bool seen = false;
                // A device passes if any of its addresses matches. A missing device yields an
                // empty range and fails the check.
                for (auto [it, end] = found.equal_range(device); it != end; ++it) seen = seen || it->second == plain;
                if (!seen) return false;
            }
            return true;
        });
    }
    // The zone only appears when a profile exists and both daemons are running.
    if (options.nm_profile && options.firewalld && options.network_manager) {
        // NetworkManager hands the profile's device to firewalld once it sees both.
        wait_for("eth1's zone", [&] {
            const auto fw =
                sdbus::createProxy(*connection, "org.fedoraproject.FirewallD1", "/org/fedoraproject/FirewallD1");
            std::string zone;
            fw->callMethod("getZoneOfInterface")
                .onInterface("org.fedoraproject.FirewallD1.zone")
                .withArguments(std::string("eth1"))
                .storeResultsTo(zone);
            // An empty zone means eth1 is not assigned yet.
            return !zone.empty();
        });
    }
    if (options.systemd)
        wait_for("the systemd stand-in", [&] { return name_has_owner(*connection, "org.freedesktop.systemd1"); });
}

void BusPeers::set_control(const std::string& text) const {
    write_file(dir_.file("systemd.control"), text);
}

std::vector<std::string> BusPeers::calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("systemd.calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void BusPeers::clear_calls() const {
    // Opening with trunc and closing at once leaves the file empty.
    std::ofstream(dir_.file("systemd.calls"), std::ios::trunc);
}

void BusPeers::stop_firewalld() {
    stop(firewalld_);
}

void BusPeers::stop_network_manager() {
    stop(network_manager_);
}

RunResult BusPeers::run_in_namespace(const std::vector<std::string>& argv) const {
    // The command runs after the enter() prefix, inside the anchor's namespaces and with the bus
    // address set.
    auto full = enter();
    full.insert(full.end(), argv.begin(), argv.end());
    // nsenter is looked up by the caller's PATH; run_process wants a path.
    full.front() = "/usr/bin/nsenter";
    return run_process(full);
}

// For example, manager_call("StartUnit", "a.service replace") gives "/org/freedesktop/systemd1
// org.freedesktop.systemd1.Manager StartUnit a.service replace".
std::string manager_call(const std::string& member, const std::string& args) {
    return "/org/freedesktop/systemd1 org.freedesktop.systemd1.Manager " + member + " " + args;
}

}  // namespace jix::testing
