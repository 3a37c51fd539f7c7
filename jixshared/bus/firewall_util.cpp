/*
 * Checks, and in fix mode repairs, this node's firewalld setup for a Galera cluster over D-Bus.
 * The entry point validates the Galera host list, enables the firewall unit, finds the local
 * Galera device, and then runs three kinds of step: putting the device in zone "internal", letting
 * each peer reach the four Galera ports through rich rules, and opening the web ports. Each step
 * makes its own pair of proxies on a new system-bus connection, resolves the device's zone,
 * falling back to firewalld's default zone, and reports or changes it. Each step ends in
 * finish_step, which in fix mode persists the runtime changes and rebinds the device if persisting
 * dropped its zone. Every bus failure is rethrown as the system's error, with context naming the
 * call that failed.
 */
#include "jixshared/bus/firewall_util.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "jixshared/bus/bus_error.hpp"
#include "jixshared/bus/systemd_util.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"

namespace jix {
namespace {

// Both proxies address this one object on this bus name and differ only in the interface they call
// through.
constexpr const char* FIREWALLD_DESTINATION = "org.fedoraproject.FirewallD1";
constexpr const char* OBJECT_PATH = "/org/fedoraproject/FirewallD1";
constexpr const char* ROOT_INTERFACE = "org.fedoraproject.FirewallD1";
constexpr const char* ZONE_INTERFACE = "org.fedoraproject.FirewallD1.zone";
// Compared as exact text with the zone name firewalld reports.
constexpr const char* TARGET_ZONE = "internal";
constexpr const char* WEB_PORT = "80";
constexpr const char* WEB_PROTOCOL = "tcp";
// firewalld keeps an entry added with timeout 0 until it is removed.
constexpr std::int32_t NO_TIMEOUT = 0;

// The ports the other Galera nodes must reach: replication (tcp and udp), incremental and snapshot transfer.
struct GaleraPort {
    const char* port;
    const char* protocol;
};
// Checked in this order for every peer, so each peer's report lists 4567/tcp, 4567/udp, 4568/tcp,
// then 4444/tcp.
constexpr GaleraPort GALERA_PORTS[] = {{"4567", "tcp"}, {"4567", "udp"}, {"4568", "tcp"}, {"4444", "tcp"}};

// Progress lines appear as each check is made.
void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed at once so that each line is visible before the next bus call starts.
    std::fflush(stdout);
}

// The zone firewalld binds `iface` to, "" when none.
std::string bound_zone(FirewalldProxy& zone, const std::string& iface) {
    try {
        std::string name;
        zone.proxy->callMethod("getZoneOfInterface")
            .onInterface(zone.interface)
            .withArguments(iface)
            .storeResultsTo(name);
        return name;
    } catch (const sdbus::Error& e) {
        // The bus error becomes the cause, and the message names the interface in quoted form.
        throw bus::client_error(e).context(fmt::format("failed to get zone for interface {}", jix::quoted(iface)));
    }
}

// Moves `device` from zone `from` to zone `to` in the runtime configuration; returns the zone firewalld names.
std::string change_zone(FirewalldProxy& zone, const std::string& device, const std::string& from,
                        const std::string& to) {
    try {
        std::string name;
        // firewalld takes the arguments as (zone, interface); `from` appears only in the error
        // message.
        zone.proxy->callMethod("changeZoneOfInterface")
            .onInterface(zone.interface)
            .withArguments(to, device)
            .storeResultsTo(name);
        return name;
    } catch (const sdbus::Error& e) {
        throw bus::client_error(e).context(fmt::format("failed to move interface {} from firewalld zone {} to zone {}",
                                                       jix::quoted(device), jix::quoted(from), jix::quoted(to)));
    }
}

// Ends a step as apply_changes does and, after a persist, makes sure `device` is still bound to the zone it was
// bound to before. firewalld 1.3.3 drops the runtime binding of a device that NetworkManager manages through a
// connection profile on every persist after the first; the next step would then work on the default zone while the
// rules so far sit in the zone the device returns to at the next reload.
void finish_step(FirewalldProxies proxies, const std::string& device, bool fix, bool changed) {
    // Without a persist nothing can drop the binding, so no zone is read before or after.
    if (!fix || !changed) {
        FirewallUtil::apply_changes(std::move(proxies.root), fix, changed);
        return;
    }
    // Read before persisting so that the binding can be compared and restored afterwards.
    const auto before = bound_zone(proxies.zone, device);
    FirewallUtil::apply_changes(std::move(proxies.root), fix, changed);
    // A device that was bound to no zone has nothing to restore.
    if (before.empty()) return;
    const auto after = bound_zone(proxies.zone, device);
    if (after == before) return;
    // Moves the device from whatever zone it now has back to the earlier one, for example from the
    // default zone back to "internal".
    const auto zone = change_zone(proxies.zone, device, after, before);
    say(fmt::format("{} lost zone {} while persisting; moved back to zone {}\n", device, jix::quoted(before),
                    jix::quoted(zone)));
}

bool is_dotted_ipv4(const std::string& text) {
    unsigned char buf[4];
    char back[INET_ADDRSTRLEN];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, back, sizeof back) != nullptr &&
           text == back;
}

}  // namespace

FirewalldProxies FirewallUtil::get_root_and_zone_proxy() {
    try {
        std::shared_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
        FirewalldProxies proxies;
        proxies.root = FirewalldProxy{connection, sdbus::createProxy(*connection, FIREWALLD_DESTINATION, OBJECT_PATH),
                                      ROOT_INTERFACE};
        proxies.zone = FirewalldProxy{connection, sdbus::createProxy(*connection, FIREWALLD_DESTINATION, OBJECT_PATH),
                                      ZONE_INTERFACE};
        return proxies;
    } catch (const sdbus::Error& e) {
        // Connection and proxy failures carry only the client's text, with no context added.
        throw bus::client_error(e);
    }
}

std::string FirewallUtil::get_zone_for_iface(FirewalldProxy& root, FirewalldProxy& zone, const std::string& iface) {
    auto name = bound_zone(zone, iface);
    // An empty name means the interface is bound to no zone, so the default zone is asked for
    // instead.
    if (!name.empty()) return name;
    try {
        root.proxy->callMethod("getDefaultZone").onInterface(root.interface).storeResultsTo(name);
        return name;
    } catch (const sdbus::Error& e) {
        throw bus::client_error(e).context("failed to get default firewalld zone");
    }
}

bool FirewallUtil::is_port_open(FirewalldProxy& zone, const std::string& zone_name, const std::string& port,
                                const std::string& protocol) {
    try {
        bool open = false;
        zone.proxy->callMethod("queryPort")
            .onInterface(zone.interface)
            .withArguments(zone_name, port, protocol)
            .storeResultsTo(open);
        return open;
    } catch (const sdbus::Error& e) {
        throw bus::client_error(e).context(
            fmt::format("failed to query {}/{} in firewalld zone {}", port, protocol, jix::quoted(zone_name)));
    }
}

void FirewallUtil::apply_changes(FirewalldProxy root, bool fix, bool changed) {
    // Report mode never persists, and its steps make no changing calls, so firewalld stays as it
    // was.
    if (!fix) return;
    if (!changed) {
        say("No changes made.\n");
        return;
    }
    try {
        // The call with no results still waits for the reply, so a failure surfaces here as an
        // sdbus::Error.
        root.proxy->callMethod("runtimeToPermanent").onInterface(root.interface).storeResultsTo();
    } catch (const sdbus::Error& e) {
        throw bus::client_error(e).context("failed to persist firewalld runtime configuration");
    }
    say("Persisted firewalld configuration.\n");
}

std::string FirewallUtil::rich_rule_for_source_port(const std::string& address, const std::string& port,
                                                    const std::string& protocol) {
    // The same text feeds both queryRichRule and addRichRule, so a rule added on one run is the
    // very text looked for on the next.
    return "rule family=\"ipv4\" source address=\"" + address + "\" port port=\"" + port + "\" protocol=\"" + protocol +
           "\" accept";
}

void FirewallUtil::check_galera_hosts(const std::vector<std::string>& galera_hosts) {
    // Every entry is checked before any of them is used; the first bad entry throws.
    for (const auto& host : galera_hosts) {
        if (!is_dotted_ipv4(host)) throw Error(fmt::format("Galera host {} is not an IPv4 address", jix::quoted(host)));
    }
}

void FirewallUtil::check_iface_in_internal_zone(const std::string& device, bool fix) {
    auto proxies = get_root_and_zone_proxy();
    const auto zone = get_zone_for_iface(proxies.root, proxies.zone, device);
    bool changed = false;
    // The zone includes the default-zone fallback, so an unbound device whose default zone is
    // "internal" counts as in place.
    if (zone == TARGET_ZONE) {
        say(fmt::format("{} is already in zone {}\n", device, jix::quoted(TARGET_ZONE)));
    } else if (!fix) {
        say(fmt::format("{} is in zone {}, expected {}\n", device, jix::quoted(zone), jix::quoted(TARGET_ZONE)));
    } else {
        say(fmt::format("Moving {} from zone {} to zone {}\n", device, jix::quoted(zone), jix::quoted(TARGET_ZONE)));
        const auto moved_to = change_zone(proxies.zone, device, zone, TARGET_ZONE);
        say(fmt::format("{} moved to zone {}\n", device, jix::quoted(moved_to)));
        // Only this branch marks a change, so report mode and a device already in place lead to no
        // persist.
        changed = true;
    }
    // The proxies move into finish_step, which ends the step's connection; they are not used after
    // this.
    finish_step(std::move(proxies), device, fix, changed);
}

void FirewallUtil::check_port_open_for_galera_hosts(const std::string& device, const std::string& peer, bool fix) {
    auto proxies = get_root_and_zone_proxy();
    // The zone is read afresh for each peer, so after an earlier step restored the binding, this
    // step sees the restored zone.
    const auto zone = get_zone_for_iface(proxies.root, proxies.zone, device);
    bool changed = false;
    say(fmt::format("{}:\n", peer));
    for (const auto& [port, protocol] : GALERA_PORTS) {
        // A port open to every source is open to this peer too; its rich rule does not matter.
        if (is_port_open(proxies.zone, zone, port, protocol)) {
            say(fmt::format("  {}/{} is open\n", port, protocol));
            continue;
        }
        // Looked up only when the port is not open to every source.
        const auto rule = rich_rule_for_source_port(peer, port, protocol);
        bool has_rule = false;
        try {
            proxies.zone.proxy->callMethod("queryRichRule")
                .onInterface(proxies.zone.interface)
                .withArguments(zone, rule)
                .storeResultsTo(has_rule);
        } catch (const sdbus::Error& e) {
            throw bus::client_error(e).context(
                fmt::format("failed to query rich rule in firewalld zone {}: {}", jix::quoted(zone), rule));
        }
        if (has_rule) {
            say(fmt::format("  {}/{} is open\n", port, protocol));
        } else if (fix) {
            say(fmt::format("  Opening...{}/{}\n", port, protocol));
            std::string added_to;
            try {
                proxies.zone.proxy->callMethod("addRichRule")
                    .onInterface(proxies.zone.interface)
                    .withArguments(zone, rule, NO_TIMEOUT)
                    .storeResultsTo(added_to);
            } catch (const sdbus::Error& e) {
                throw bus::client_error(e).context(
                    fmt::format("failed to add rich rule in firewalld zone {}: {}", jix::quoted(zone), rule));
            }
            // Prints the zone name firewalld returns from addRichRule, not the one passed in.
            say(fmt::format("  {}/{} opened in zone {} for {}\n", port, protocol, jix::quoted(added_to), peer));
            // Any opened port marks the step as changed, so one persist at the end covers every
            // port of this peer.
            changed = true;
        } else {
            say(fmt::format("  {}/{} is CLOSED\n", port, protocol));
        }
    }
    finish_step(std::move(proxies), device, fix, changed);
}

void FirewallUtil::check_on_vpc(const std::string& port, const std::string& protocol, const std::string& device,
                                bool fix) {
    auto proxies = get_root_and_zone_proxy();
    const auto zone = get_zone_for_iface(proxies.root, proxies.zone, device);
    bool changed = false;
    // Only plain port entries count here, so a port opened by rich rules to some sources is
    // reported closed and, in fix mode, opened to every source.
    if (is_port_open(proxies.zone, zone, port, protocol)) {
        say(fmt::format("{}/{} is open in zone {}\n", port, protocol, jix::quoted(zone)));
    } else if (fix) {
        say(fmt::format("Opening...{}/{}\n", port, protocol));
        std::string added_to;
        try {
            proxies.zone.proxy->callMethod("addPort")
                .onInterface(proxies.zone.interface)
                .withArguments(zone, port, protocol, NO_TIMEOUT)
                .storeResultsTo(added_to);
        } catch (const sdbus::Error& e) {
            throw bus::client_error(e).context(
                fmt::format("failed to add port {}/{} in firewalld zone {}", port, protocol, jix::quoted(zone)));
        }
        // Prints the zone name that addPort returned.
        say(fmt::format("{}/{} opened in zone {}\n", port, protocol, jix::quoted(added_to)));
        changed = true;
    } else {
        say(fmt::format("{}/{} is CLOSED in zone {}\n", port, protocol, jix::quoted(zone)));
    }
    finish_step(std::move(proxies), device, fix, changed);
}

void FirewallUtil::check_firewall_and_maybe_fix(const JixCfg& cfg, bool fix) {
    const auto& hosts = cfg.db.galera_hosts;
    // The entries become parts of firewall rules: refuse anything else before firewalld is touched.
    check_galera_hosts(hosts);
    // Runs before the first firewalld call, because every later step talks to that service over
    // the bus.
    SystemdUtil::enable_firewall_unit_for_setup();
    // Throws unless exactly one device holds one of the hosts; the address found there is skipped
    // as a peer below.
    const auto local = get_local_galera_interface(hosts);
    check_iface_in_internal_zone(local.device, fix);
    say(fmt::format("Local Galera IP {} on device {}\n", local.address, local.device));
    for (const auto& peer : hosts) {
        // Every other entry gets its own step and connection, so an entry listed twice is checked
        // twice.
        if (peer == local.address) continue;
        check_port_open_for_galera_hosts(local.device, peer, fix);
    }
    // Port 80 stays open for operators and front proxies; corvane's own port, when another, must be reachable too.
    std::vector<std::string> web_ports{WEB_PORT};
    // Port 8080 gives the web ports 80 and 8080; port 80 gives only 80.
    if (cfg.corvane.port != 80) web_ports.push_back(std::to_string(cfg.corvane.port));
    for (const auto& port : web_ports) {
        say(fmt::format("Webserver on device {}\n", local.device));
        // Each web port is its own step, so in fix mode each one that opens a port persists
        // separately.
        check_on_vpc(port, WEB_PROTOCOL, local.device, fix);
    }
}

}  // namespace jix
