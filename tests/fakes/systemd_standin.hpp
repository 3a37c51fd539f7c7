// A stand-in for systemd's manager on a private system bus, for the admin tests (no systemd runs on the build
// machines). It owns "org.freedesktop.systemd1" and serves what the admin program calls:
//   /org/freedesktop/systemd1, org.freedesktop.systemd1.Manager:
//     EnableUnitFiles(as, b, b) -> (b, a(sss))   DisableUnitFiles(as, b) -> a(sss)
//     StartUnit(s, s) -> o   StopUnit(s, s) -> o   LoadUnit(s) -> o   GetUnitFileState(s) -> s
//   /org/freedesktop/systemd1/unit/<escaped name>, org.freedesktop.systemd1.Unit: ActiveState, SubState
//
// Run: systemd_standin <control file> <call log>, with DBUS_SYSTEM_BUS_ADDRESS naming the bus. Stop it with SIGTERM.
//
// Call log: one line per call received, appended as it arrives (the file may be read at any time):
//   <object path> <interface> <member> <arguments, each as below, separated by one blank>
// A text is written plainly, a boolean as true/false, an array of texts as [a, b]. Property reads are logged as
// "<unit path> org.freedesktop.systemd1.Unit Get <property>".
//
// Units: a unit file is "disabled" until EnableUnitFiles names it, "enabled" until DisableUnitFiles does. A unit is
// "inactive"/"dead" until started, "active"/"running" once started, "inactive"/"dead" again once stopped; every
// unit name is accepted.
//
// Control file: re-read on every call, so a test changes the behaviour between two runs of the admin program by
// rewriting it. A missing file means no directives. One directive per line; blank lines and lines starting with
// '#' are ignored:
//   fail-start <unit> <error name> <message...>       StartUnit of <unit> answers that error
//   fail-stop <unit> <error name> <message...>        StopUnit of <unit> answers that error
//   fail-file-state <unit> <error name> <message...>  GetUnitFileState of <unit> answers that error
//   state <unit> <ActiveState> <SubState>             <unit> reports these states whatever was started or stopped
//   start-delay <unit> <seconds>                      after StartUnit, <unit> is "activating"/"start" for that long,
//                                                     then "active"/"running"; PropertiesChanged is sent at the switch
//   run-on-start <unit> <command...>                  each StartUnit of <unit> that succeeds also runs the command
//                                                     line with /bin/sh -c, detached (a session of its own, standard
//                                                     input and output on /dev/null), and does not wait for it
//
// Adding a behaviour: add a member to Control below, parse its directive in parse_control (systemd_standin.cpp),
// document it in the list above, and act on it in the handler of the member concerned (for instance a directive
// that runs a command when a unit is started belongs in the StartUnit handler, after the start is recorded).
#pragma once

#include <map>
#include <string>

namespace jix::testing {

// An error the stand-in answers instead of the normal reply.
struct StandinFailure {
    std::string name;     // D-Bus error name, e.g. "org.freedesktop.systemd1.NoSuchUnit"
    std::string message;  // the rest of the directive's line
};

// The directives of one reading of the control file, each by unit file name.
struct Control {
    std::map<std::string, StandinFailure> fail_start;
    std::map<std::string, StandinFailure> fail_stop;
    std::map<std::string, StandinFailure> fail_file_state;
    std::map<std::string, std::pair<std::string, std::string>> state;  // ActiveState, SubState
    std::map<std::string, double> start_delay;                         // seconds
    std::map<std::string, std::string> run_on_start;                   // a shell command line
};

// Parses the control file's text; a line that is no directive is ignored.
Control parse_control(const std::string& text);

}  // namespace jix::testing
