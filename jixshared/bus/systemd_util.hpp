// The product's five service units, switched and inspected through systemd's manager on the system bus.
//
// Every operation opens its own system-bus connection (sdbus-c++'s system-bus connection, so
// DBUS_SYSTEM_BUS_ADDRESS chooses the bus), makes its calls one after the other and closes the connection when it
// returns. A failing bus call ends the operation at once with the bus client's own error text ("[<name>] <message>"),
// nothing added; what earlier calls did stays done. Nothing here prints or writes to a task log.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace jix {

// A unit the product manages. The numbers are fixed; the walking order is that of SystemdUtil::all_enums.
enum class ManagedUnit : std::uint8_t {
    firewalld = 0,
    mariadb = 1,
    quennel = 2,  // prepares the database before the services that use it
    corvane = 3,
    dravik = 4,
};

// The state of one managed unit as the manager reports it.
struct ServiceStatus {
    ManagedUnit unit;
    std::string unit_file_state;  // GetUnitFileState's answer, e.g. "enabled", "disabled"
    std::string active_state;     // the unit's ActiveState, e.g. "active", "failed"
    std::string sub_state;        // the unit's SubState, e.g. "running", "dead"
};

struct SystemdUtil {
    // The five units in the order every walk takes: firewalld, quennel, mariadb, dravik, corvane.
    static std::vector<ManagedUnit> all_enums();
    // Their unit file names in the same order.
    static std::vector<std::string> all_units();
    // "firewalld.service", "mariadb.service", "quennel.service", "corvane.service" or "dravik.service".
    static std::string enum_to_unit(ManagedUnit unit);

    // Enables the five unit files (runtime false, force true), then requests a start of each, in order. Does not
    // wait for any unit to become active. A failing start leaves the later units unstarted.
    static void enable_all_units();
    // Disables the five unit files (runtime false), then requests a stop of each, in order, without waiting.
    static void disable_all_units();
    // For a node joining the database cluster: enables all five unit files, then starts firewalld and mariadb
    // (in this order) without waiting; the other three stay unstarted.
    static void enable_db_unit_for_setup();
    // Enables and starts firewalld, then waits up to 30 s for it to become active (wait_for_unit_start).
    static void enable_firewall_unit_for_setup();

    // Waits until `unit` is active, reading its ActiveState and SubState afresh about once a second on `connection`
    // (`manager` is the manager's proxy on it, used to load the unit). Each reading first compares the time since
    // the wait began with `limit` ("Timeout reached..." once it is passed, whatever the state), then succeeds on
    // "active" and fails on "failed" with "Unit <unit file> failed to start; ActiveState=<active>,
    // SubState=<sub>". The first reading is taken at once.
    static void wait_for_unit_start(sdbus::IConnection& connection, sdbus::IProxy& manager, ManagedUnit unit,
                                    std::chrono::steady_clock::duration limit);

    // The unit file state, active state and sub state of the five units, in walking order; all five or an error.
    static std::vector<ServiceStatus> get_status();
};

}  // namespace jix
