// firewalld and NetworkManager on the system bus: the building blocks of the firewall check (zone of an interface,
// a port's state, persisting the runtime configuration), the lookup of this node's Galera device, and the check
// itself, which either reports or repairs.
//
// Every operation opens its own system-bus connection (DBUS_SYSTEM_BUS_ADDRESS chooses the bus) and makes its calls
// one after the other. Nothing here writes to a task log: the setup commands run without one.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <vector>

#include "jixshared/cfg/jix_cfg.hpp"

namespace jix {

// firewalld's main object seen through one of its interfaces. The two proxies of a pair share one connection,
// which closes with the last of them.
struct FirewalldProxy {
    std::shared_ptr<sdbus::IConnection> connection;  // declared first, so it outlives `proxy`
    std::unique_ptr<sdbus::IProxy> proxy;
    std::string interface;
};

// The root interface ("org.fedoraproject.FirewallD1") and the zone interface (".zone") of firewalld.
struct FirewalldProxies {
    FirewalldProxy root;
    FirewalldProxy zone;
};

// This node's Galera device and the address on it that galera_hosts lists.
struct GaleraInterface {
    std::string device;
    std::string address;
};

struct FirewallUtil {
    // The firewalld proxies on a new system-bus connection. Throws the bus client's error text.
    static FirewalldProxies get_root_and_zone_proxy();

    // The zone firewalld binds `iface` to, or firewalld's default zone when it binds it to none. Throws "failed to
    // get zone for interface <iface quoted>" or "failed to get default firewalld zone", the bus error as the cause.
    static std::string get_zone_for_iface(FirewalldProxy& root, FirewalldProxy& zone, const std::string& iface);

    // Whether `zone` has port/protocol open for every source (rich rules are not looked at). Throws "failed to
    // query <port>/<protocol> in firewalld zone <zone quoted>", the bus error as the cause.
    static bool is_port_open(FirewalldProxy& zone, const std::string& zone_name, const std::string& port,
                             const std::string& protocol);

    // Ends a step of the check: in report mode (`fix` false) does nothing; in fix mode prints "No changes made."
    // when `changed` is false, else makes the runtime configuration permanent and prints "Persisted firewalld
    // configuration.". Throws "failed to persist firewalld runtime configuration", the bus error as the cause.
    static void apply_changes(FirewalldProxy root, bool fix, bool changed);

    // The rich rule that lets `address` reach port/protocol:
    // rule family="ipv4" source address="<address>" port port="<port>" protocol="<protocol>" accept
    // The values go in as they are: callers pass only checked addresses and fixed ports.
    static std::string rich_rule_for_source_port(const std::string& address, const std::string& port,
                                                 const std::string& protocol);

    // Finds, through NetworkManager, the one device that holds one of `galera_hosts` as an IPv4 address. Every
    // device and address is examined; addresses are compared with the entries as exact text. Throws "No matching
    // interfaces found <hosts>" or "More than one matching interfaces found <hosts> : <matches>" (see the list
    // forms below), or the bus client's error text.
    static GaleraInterface get_local_galera_interface(const std::vector<std::string>& galera_hosts);
    // ["10.0.0.1", "10.0.0.2"]: the entries in quoted form, "[]" for none.
    static std::string hosts_list_form(const std::vector<std::string>& hosts);
    // [("eth1", "10.0.0.1"), ("eth2", "10.0.0.2")]: each match a pair in quoted form.
    static std::string matches_list_form(const std::vector<GaleraInterface>& matches);

    // Refuses a Galera host entry that is not one IPv4 address in the dotted form the configuration writer uses
    // ("10.0.0.1"; no network, no blanks, no leading zeros): the entries go into firewall rules. Throws "Galera
    // host <entry quoted> is not an IPv4 address".
    static void check_galera_hosts(const std::vector<std::string>& galera_hosts);

    // Checks the firewall of this node and, when `fix`, repairs it, printing each check: firewalld enabled and
    // running, the Galera device in zone "internal", the four Galera ports reachable from every other Galera host,
    // 80/tcp open (and corvane's port, when it is another). In fix mode each step that changed something makes the
    // runtime configuration permanent and then makes sure the device kept its zone. The first failure ends the
    // check.
    static void check_firewall_and_maybe_fix(const JixCfg& cfg, bool fix);

    // The steps of the check, each on a connection of its own.
    static void check_iface_in_internal_zone(const std::string& device, bool fix);
    static void check_port_open_for_galera_hosts(const std::string& device, const std::string& peer, bool fix);
    static void check_on_vpc(const std::string& port, const std::string& protocol, const std::string& device, bool fix);
};

}  // namespace jix
