// The lookup of this node's Galera device through NetworkManager.
#include <fmt/format.h>

#include <map>

#include "jixshared/bus/bus_error.hpp"
#include "jixshared/bus/firewall_util.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"

namespace jix {
namespace {

constexpr const char* NM_DESTINATION = "org.freedesktop.NetworkManager";
constexpr const char* NM_MANAGER_PATH = "/org/freedesktop/NetworkManager";
constexpr const char* NM_MANAGER_INTERFACE = "org.freedesktop.NetworkManager";
constexpr const char* DEVICE_INTERFACE = "org.freedesktop.NetworkManager.Device";
constexpr const char* IP4_CONFIG_INTERFACE = "org.freedesktop.NetworkManager.IP4Config";
// NetworkManager's Ip4Config of a device without IPv4 configuration.
constexpr const char* NO_CONFIG_PATH = "/";

using AddressData = std::vector<std::map<std::string, sdbus::Variant>>;

// Opens its own system-bus connection and asks NetworkManager for every device. For each device it
// reads the interface name and the Ip4Config path, then that config's AddressData, and records one
// (name, address) pair per address equal to a configured host. A device with two matching
// addresses yields two pairs, which the caller then rejects as ambiguous.
std::vector<GaleraInterface> find_matches(const std::vector<std::string>& galera_hosts) {
    const auto connection = sdbus::createSystemBusConnection();
    const auto manager = sdbus::createProxy(*connection, NM_DESTINATION, NM_MANAGER_PATH);
    std::vector<sdbus::ObjectPath> devices;
    manager->callMethod("GetDevices").onInterface(NM_MANAGER_INTERFACE).storeResultsTo(devices);

    std::vector<GaleraInterface> matches;
    for (const auto& path : devices) {
        const auto device = sdbus::createProxy(*connection, NM_DESTINATION, path);
        const auto name = device->getProperty("Interface").onInterface(DEVICE_INTERFACE).get<std::string>();
        const auto config_path =
            device->getProperty("Ip4Config").onInterface(DEVICE_INTERFACE).get<sdbus::ObjectPath>();
        // Devices without IPv4 configuration are skipped before any proxy is made for their config
        // path.
        if (config_path == NO_CONFIG_PATH) continue;
        const auto config = sdbus::createProxy(*connection, NM_DESTINATION, config_path);
        const auto addresses = config->getProperty("AddressData").onInterface(IP4_CONFIG_INTERFACE).get<AddressData>();
        for (const auto& entry : addresses) {
            const auto found = entry.find("address");
            // AddressData entries are dictionaries; one lacking an "address" key cannot match and
            // is passed over.
            if (found == entry.end()) continue;
            const auto address = found->second.get<std::string>();
            // Exact text: "010.0.0.1" or " 10.0.0.1" in the configuration is not this address.
            for (const auto& host : galera_hosts) {
                if (host == address) {
                    matches.push_back(GaleraInterface{name, address});
                    // Stops at the first equal host, so a host listed twice still adds this
                    // address only once.
                    break;
                }
            }
        }
    }
    return matches;
}

}  // namespace

GaleraInterface FirewallUtil::get_local_galera_interface(const std::vector<std::string>& galera_hosts) {
    std::vector<GaleraInterface> matches;
    try {
        matches = find_matches(galera_hosts);
    } catch (const sdbus::Error& e) {
        throw bus::client_error(e);
    }
    if (matches.empty()) throw Error("No matching interfaces found " + hosts_list_form(galera_hosts));
    if (matches.size() > 1) {
        throw Error(fmt::format("More than one matching interfaces found {} : {}", hosts_list_form(galera_hosts),
                                matches_list_form(matches)));
    }
    return matches.front();
}

// Joins the hosts, each written by append_quoted, with ", " inside brackets; an empty list gives
// "[]".
std::string FirewallUtil::hosts_list_form(const std::vector<std::string>& hosts) {
    std::string out = "[";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, hosts[i]);
    }
    return out + "]";
}

// Same bracketed layout as hosts_list_form, with each match written as (device, address) and both
// parts quoted.
std::string FirewallUtil::matches_list_form(const std::vector<GaleraInterface>& matches) {
    std::string out = "[";
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(";
        append_quoted(out, matches[i].device);
        out += ", ";
        append_quoted(out, matches[i].address);
        out += ")";
    }
    return out + "]";
}

}  // namespace jix
