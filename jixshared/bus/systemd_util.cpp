/*
 * Enables, starts, disables, stops and inspects the product's five service units through systemd's
 * manager on the system bus. Each public operation builds a ManagerSession, which is its own
 * connection plus the manager's proxy. It then makes its calls one after another through small
 * helpers that throw away the manager's replies, inside with_bus_errors, so any sdbus failure
 * comes out as the bus client error. all_enums fixes which units are walked and in what order, and
 * enum_to_unit gives their file names. wait_for_unit_start reuses a caller's connection and
 * manager proxy to poll one unit until it is active, failed or out of time.
 */
#include "jixshared/bus/systemd_util.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <tuple>

#include "jixshared/bus/bus_error.hpp"
#include "jixshared/util/error.hpp"

namespace jix {
namespace {

constexpr const char* SYSTEMD_DESTINATION = "org.freedesktop.systemd1";
constexpr const char* SYSTEMD_MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char* SYSTEMD_MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT_INTERFACE = "org.freedesktop.systemd1.Unit";
constexpr const char* START_MODE = "replace";
constexpr auto FIREWALLD_START_LIMIT = std::chrono::seconds(30);
constexpr auto STATE_POLL_INTERVAL = std::chrono::seconds(1);

// The manager's answer to EnableUnitFiles and DisableUnitFiles: (type, link, target) per change.
using UnitFileChanges = std::vector<sdbus::Struct<std::string, std::string, std::string>>;

// A bus connection of one operation with the manager's proxy on it; the proxy goes before the connection.
struct ManagerSession {
    // Declared before manager because members are built in declaration order and destroyed in
    // reverse. The connection therefore exists when the proxy is built on it, and the proxy is
    // gone before the connection closes.
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> manager;

    ManagerSession()
        : connection(sdbus::createSystemBusConnection()),
          manager(sdbus::createProxy(*connection, SYSTEMD_DESTINATION, SYSTEMD_MANAGER_PATH)) {}
};

// Runs one operation's calls, turning a bus client's failure into the system's error with the client's text.
template <class F>
auto with_bus_errors(F&& f) -> decltype(f()) {
    // Only sdbus::Error is translated. Anything else f throws, such as enum_to_unit's jix::Error,
    // passes through unchanged, and f's result is returned as is.
    try {
        return f();
    } catch (const sdbus::Error& e) {
        throw bus::client_error(e);
    }
}

// The arguments are (files, runtime, force) = (units, false, true): a persistent, forced enabling.
// The install-info flag and the change list are read only to complete the call.
void enable_unit_files(sdbus::IProxy& manager, const std::vector<std::string>& units) {
    bool carries_install_info = false;
    UnitFileChanges changes;
    manager.callMethod("EnableUnitFiles")
        .onInterface(SYSTEMD_MANAGER_INTERFACE)
        .withArguments(units, false, true)
        .storeResultsTo(carries_install_info, changes);
}

// Queues a start job in mode "replace" and returns without waiting for it; the job path is thrown
// away.
void start_unit(sdbus::IProxy& manager, const std::string& unit) {
    sdbus::ObjectPath job;
    manager.callMethod("StartUnit")
        .onInterface(SYSTEMD_MANAGER_INTERFACE)
        .withArguments(unit, std::string(START_MODE))
        .storeResultsTo(job);
}

void stop_unit(sdbus::IProxy& manager, const std::string& unit) {
    sdbus::ObjectPath job;
    manager.callMethod("StopUnit")
        .onInterface(SYSTEMD_MANAGER_INTERFACE)
        .withArguments(unit, std::string(START_MODE))
        .storeResultsTo(job);
}

// LoadUnit answers with the unit's object path, loading the unit if needed. The returned proxy
// lives on the given connection, which must outlive it.
std::unique_ptr<sdbus::IProxy> load_unit(sdbus::IConnection& connection, sdbus::IProxy& manager,
                                         const std::string& unit) {
    sdbus::ObjectPath path;
    manager.callMethod("LoadUnit").onInterface(SYSTEMD_MANAGER_INTERFACE).withArguments(unit).storeResultsTo(path);
    return sdbus::createProxy(connection, SYSTEMD_DESTINATION, path);
}

std::string unit_property(sdbus::IProxy& unit, const std::string& name) {
    return unit.getProperty(name).onInterface(UNIT_INTERFACE).get<std::string>();
}

}  // namespace

// The walking order here differs from the enum's numbering, which puts mariadb second.
std::vector<ManagedUnit> SystemdUtil::all_enums() {
    return {ManagedUnit::firewalld, ManagedUnit::quennel, ManagedUnit::mariadb, ManagedUnit::dravik,
            ManagedUnit::corvane};
}

std::vector<std::string> SystemdUtil::all_units() {
    std::vector<std::string> units;
    for (const auto unit : all_enums()) units.push_back(enum_to_unit(unit));
    return units;
}

// The switch names every enumerator. The throw after it is reached only by a value cast from
// outside the enum: 7 gives "Unknown managed unit 7". It is printed as unsigned so the uint8_t
// does not show as a character.
std::string SystemdUtil::enum_to_unit(ManagedUnit unit) {
    switch (unit) {
        case ManagedUnit::firewalld:
            return "firewalld.service";
        case ManagedUnit::mariadb:
            return "mariadb.service";
        case ManagedUnit::quennel:
            return "quennel.service";
        case ManagedUnit::corvane:
            return "corvane.service";
        case ManagedUnit::dravik:
            return "dravik.service";
    }
    throw Error(fmt::format("Unknown managed unit {}", static_cast<unsigned>(unit)));
}

void SystemdUtil::enable_all_units() {
    with_bus_errors([] {
        ManagerSession bus;
        const auto units = all_units();
        // All files are enabled in one call before any start, so a failing start still leaves
        // every unit enabled.
        enable_unit_files(*bus.manager, units);
        for (const auto& unit : units) start_unit(*bus.manager, unit);
    });
}

void SystemdUtil::disable_all_units() {
    with_bus_errors([] {
        ManagerSession bus;
        const auto units = all_units();
        UnitFileChanges changes;
        bus.manager->callMethod("DisableUnitFiles")
            .onInterface(SYSTEMD_MANAGER_INTERFACE)
            .withArguments(units, false)
            .storeResultsTo(changes);
        for (const auto& unit : units) stop_unit(*bus.manager, unit);
    });
}

void SystemdUtil::enable_db_unit_for_setup() {
    with_bus_errors([] {
        ManagerSession bus;
        enable_unit_files(*bus.manager, all_units());
        start_unit(*bus.manager, enum_to_unit(ManagedUnit::firewalld));
        start_unit(*bus.manager, enum_to_unit(ManagedUnit::mariadb));
    });
}

void SystemdUtil::enable_firewall_unit_for_setup() {
    // The session is made outside the later lambda so that wait_for_unit_start can reuse its
    // connection and manager. A failure while building it is still translated.
    ManagerSession bus = with_bus_errors([] { return ManagerSession(); });
    const auto unit = enum_to_unit(ManagedUnit::firewalld);
    with_bus_errors([&] {
        enable_unit_files(*bus.manager, {unit});
        start_unit(*bus.manager, unit);
    });
    wait_for_unit_start(*bus.connection, *bus.manager, ManagedUnit::firewalld, FIREWALLD_START_LIMIT);
}

void SystemdUtil::wait_for_unit_start(sdbus::IConnection& connection, sdbus::IProxy& manager, ManagedUnit unit,
                                      std::chrono::steady_clock::duration limit) {
    const auto name = enum_to_unit(unit);
    const auto proxy = with_bus_errors([&] { return load_unit(connection, manager, name); });
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        std::string active;
        std::string sub;
        with_bus_errors([&] {
            active = unit_property(*proxy, "ActiveState");
            sub = unit_property(*proxy, "SubState");
        });
        // The time is tested before the state: a unit that turns active only after the limit still timed out.
        if (std::chrono::steady_clock::now() > started + limit) throw Error("Timeout reached...");
        // Any other state, such as "activating", leads to another reading after the sleep. With
        // the 30 s limit and 1 s interval, that is about thirty readings before the timeout.
        if (active == "active") return;
        if (active == "failed") {
            throw Error(fmt::format("Unit {} failed to start; ActiveState={}, SubState={}", name, active, sub));
        }
        // The admin program does nothing else meanwhile: a plain sleep keeps nothing else waiting.
        std::this_thread::sleep_for(STATE_POLL_INTERVAL);
    }
}

// All bus calls share one with_bus_errors, so a failure on any unit throws away the readings
// already gathered. GetUnitFileState takes the file name, while the two states need the loaded
// unit's proxy.
std::vector<ServiceStatus> SystemdUtil::get_status() {
    return with_bus_errors([] {
        ManagerSession bus;
        std::vector<ServiceStatus> statuses;
        for (const auto unit : all_enums()) {
            const auto name = enum_to_unit(unit);
            std::string file_state;
            bus.manager->callMethod("GetUnitFileState")
                .onInterface(SYSTEMD_MANAGER_INTERFACE)
                .withArguments(name)
                .storeResultsTo(file_state);
            const auto proxy = load_unit(*bus.connection, *bus.manager, name);
            auto active = unit_property(*proxy, "ActiveState");
            auto sub = unit_property(*proxy, "SubState");
            statuses.push_back(ServiceStatus{unit, std::move(file_state), std::move(active), std::move(sub)});
        }
        return statuses;
    });
}

}  // namespace jix
