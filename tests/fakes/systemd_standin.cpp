// The systemd stand-in's program; what it serves and how it is steered is described in systemd_standin.hpp.
#include "tests/fakes/systemd_standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

namespace jix::testing {

// Reads the text line by line; a line whose first two words (directive and unit) are not both
// present is skipped, as is one whose first word starts with '#', and an unknown directive falls
// through every branch and is ignored.
Control parse_control(const std::string& text) {
    Control control;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string directive;
        std::string unit;
        if (!(words >> directive >> unit) || directive.front() == '#') continue;
        if (directive == "fail-start" || directive == "fail-stop" || directive == "fail-file-state") {
            StandinFailure failure;
            words >> failure.name;
            // The error name is the third word and the message the rest of the line without its
            // leading blanks: "fail-start a.service org.x.Err unit gone" gives name "org.x.Err",
            // message "unit gone".
            std::getline(words >> std::ws, failure.message);
            auto& target = directive == "fail-start"  ? control.fail_start
                           : directive == "fail-stop" ? control.fail_stop
                                                      : control.fail_file_state;
            // Assigning by unit means a later line for the same unit and directive replaces the
            // earlier one; the same holds for state, start-delay and run-on-start.
            target[unit] = failure;
        } else if (directive == "state") {
            std::string active;
            std::string sub;
            // A state line missing either state word is dropped rather than stored half-filled.
            if (words >> active >> sub) control.state[unit] = {active, sub};
        } else if (directive == "start-delay") {
            double seconds = 0;
            // A delay that does not parse as a number leaves the unit without a delay.
            if (words >> seconds) control.start_delay[unit] = seconds;
        } else if (directive == "run-on-start") {
            std::string command;
            std::getline(words >> std::ws, command);
            if (!command.empty()) control.run_on_start[unit] = command;
        }
    }
    return control;
}

namespace {

using Clock = std::chrono::steady_clock;
using UnitFileChanges = std::vector<sdbus::Struct<std::string, std::string, std::string>>;

constexpr const char* MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char* MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT_INTERFACE = "org.freedesktop.systemd1.Unit";

// Joins with ", " inside brackets, the call log's array form: {"a", "b"} gives "[a, b]", an empty
// vector gives "[]".
std::string list_form(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
    return out + "]";
}

// Starts `command` with /bin/sh in a session of its own, its standard streams on /dev/null, and returns at once.
// SIGCHLD is ignored in this program, so the child is reaped by the kernel.
void run_detached(const std::string& command) {
    const pid_t pid = ::fork();
    // The parent returns, and so does a failed fork (-1), in which case nothing runs; only the
    // child goes on below.
    if (pid != 0) return;
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::signal(SIGCHLD, SIG_DFL);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

std::string bool_form(bool value) {
    return value ? "true" : "false";
}

// systemd's escaping of a unit name in an object path: every byte but [A-Za-z0-9] as _xx.
std::string unit_path(const std::string& unit) {
    static const char* HEX = "0123456789abcdef";
    std::string path = "/org/freedesktop/systemd1/unit/";
    for (const char c : unit) {
        // isalnum is given an unsigned byte so bytes above 0x7f are not negative; example:
        // "a-b.service" becomes ".../unit/a_2db_2eservice".
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0) {
            path.push_back(c);
        } else {
            path += '_';
            path += HEX[byte >> 4];
            path += HEX[byte & 0xf];
        }
    }
    return path;
}

// One per unit name ever mentioned in a call, created on first lookup in units_ with a disabled
// file and not started. switch_signalled false means a delayed start still owes its
// PropertiesChanged; object stays null until LoadUnit asks for the unit's path.
struct Unit {
    std::string file_state = "disabled";
    bool started = false;
    Clock::time_point active_at;  // when a start with a delay turns active
    bool switch_signalled = true;
    std::unique_ptr<sdbus::IObject> object;
};

class Standin {
public:
    // connection_ is declared before manager_, so the bus connection, which takes the well-known
    // name, exists before the manager object is created on it.
    Standin(std::string control_path, std::string log_path)
        : control_path_(std::move(control_path)),
          log_path_(std::move(log_path)),
          connection_(sdbus::createSystemBusConnection("org.freedesktop.systemd1")),
          manager_(sdbus::createObject(*connection_, MANAGER_PATH)) {
        register_manager();
    }

    // Serves calls until the process is ended, sending each delayed start's PropertiesChanged when it is due.
    [[noreturn]] void run() {
        for (;;) {
            // Drains every queued request before looking at timers, so a StartUnit received in
            // this pass is already counted by next_switch below.
            while (connection_->processPendingRequest()) {
            }
            signal_due_switches();
            const auto poll_data = connection_->getEventLoopPollData();
            int timeout = poll_data.getPollTimeout();
            if (const auto next = next_switch()) {
                // Rounded up so poll does not wake a fraction of a millisecond before active_at
                // and find nothing due; an overdue switch gives 0. Example: sd-bus timeout -1
                // (none) and a switch 250.3 ms away gives a 251 ms wait.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
                const int ms = wait < 0 ? 0 : static_cast<int>(wait);
                if (timeout < 0 || ms < timeout) timeout = ms;
            }
            pollfd fd{poll_data.fd, poll_data.events, 0};
            ::poll(&fd, 1, timeout);
        }
    }

private:
    Control control() const {
        // A missing file reads as empty text, so parse_control returns no directives.
        std::ifstream in(control_path_);
        std::ostringstream text;
        text << in.rdbuf();
        return parse_control(text.str());
    }

    // The file is opened, appended to and closed per line, so each call's line is on disk before
    // the handler returns.
    void log(const std::string& line) const { std::ofstream(log_path_, std::ios::app) << line << '\n'; }

    void log_manager_call(const std::string& member, const std::string& args) const {
        log(std::string(MANAGER_PATH) + " " + MANAGER_INTERFACE + " " + member + " " + args);
    }

    static void fail_if(const std::map<std::string, StandinFailure>& failures, const std::string& unit) {
        if (const auto it = failures.find(unit); it != failures.end()) {
            // sdbus-c++ turns a thrown sdbus::Error into the error reply of that name and message.
            throw sdbus::Error(it->second.name, it->second.message);
        }
    }

    std::pair<std::string, std::string> states(const std::string& name) {
        const auto control_now = control();
        // A state directive overrides whatever was started or stopped.
        if (const auto it = control_now.state.find(name); it != control_now.state.end()) return it->second;
        const auto& unit = units_[name];
        if (!unit.started) return {"inactive", "dead"};
        // A start without a delay set active_at to the start time, so it reads active at once.
        if (Clock::now() < unit.active_at) return {"activating", "start"};
        return {"active", "running"};
    }

    void register_manager() {
        manager_->registerMethod("EnableUnitFiles")
            .onInterface(MANAGER_INTERFACE)
            .implementedAs([this](const std::vector<std::string>& files, bool runtime, bool force) {
                // Each handler logs before consulting the control file, so a call that answers an
                // error still appears in the log.
                log_manager_call("EnableUnitFiles",
                                 list_form(files) + " " + bool_form(runtime) + " " + bool_form(force));
                UnitFileChanges changes;
                for (const auto& file : files) {
                    // Units are keyed by the names given here, so a unit file and a later
                    // StartUnit of the same name share one entry.
                    units_[file].file_state = "enabled";
                    changes.emplace_back("symlink", "/etc/systemd/system/multi-user.target.wants/" + file,
                                         "/lib/systemd/system/" + file);
                }
                return std::make_tuple(true, changes);
            });
        manager_->registerMethod("DisableUnitFiles")
            .onInterface(MANAGER_INTERFACE)
            .implementedAs([this](const std::vector<std::string>& files, bool runtime) {
                log_manager_call("DisableUnitFiles", list_form(files) + " " + bool_form(runtime));
                UnitFileChanges changes;
                for (const auto& file : files) {
                    units_[file].file_state = "disabled";
                    changes.emplace_back("unlink", "/etc/systemd/system/multi-user.target.wants/" + file, "");
                }
                return changes;
            });
        manager_->registerMethod("StartUnit")
            .onInterface(MANAGER_INTERFACE)
            .implementedAs([this](const std::string& name, const std::string& mode) {
                log_manager_call("StartUnit", name + " " + mode);
                const auto control_now = control();
                // Failing before anything is recorded leaves a failed start with no effect on
                // state, delay or command.
                fail_if(control_now.fail_start, name);
                auto& unit = units_[name];
                unit.started = true;
                unit.active_at = Clock::now();
                unit.switch_signalled = true;
                if (const auto it = control_now.start_delay.find(name); it != control_now.start_delay.end()) {
                    // With "start-delay a.service 1.5", active_at becomes start time plus 1.5 s
                    // and run() owes one PropertiesChanged at that point.
                    unit.active_at +=
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(it->second));
                    unit.switch_signalled = false;
                }
                if (const auto it = control_now.run_on_start.find(name); it != control_now.run_on_start.end()) {
                    run_detached(it->second);
                }
                // jobs_ is shared by StartUnit and StopUnit: the first of either answers
                // ".../job/1", the next ".../job/2".
                return sdbus::ObjectPath("/org/freedesktop/systemd1/job/" + std::to_string(++jobs_));
            });
        manager_->registerMethod("StopUnit")
            .onInterface(MANAGER_INTERFACE)
            .implementedAs([this](const std::string& name, const std::string& mode) {
                log_manager_call("StopUnit", name + " " + mode);
                fail_if(control().fail_stop, name);
                auto& unit = units_[name];
                unit.started = false;
                // Setting this cancels the PropertiesChanged still owed by a delayed start that is
                // stopped before it turns active.
                unit.switch_signalled = true;
                return sdbus::ObjectPath("/org/freedesktop/systemd1/job/" + std::to_string(++jobs_));
            });
        manager_->registerMethod("LoadUnit")
            .onInterface(MANAGER_INTERFACE)
            .implementedAs([this](const std::string& name) {
                log_manager_call("LoadUnit", name);
                return sdbus::ObjectPath(unit_object(name));
            });
        manager_->registerMethod("GetUnitFileState")
            .onInterface(MANAGER_INTERFACE)
            .implementedAs([this](const std::string& name) {
                log_manager_call("GetUnitFileState", name);
                fail_if(control().fail_file_state, name);
                // A unit never enabled or disabled gets a default entry here and answers
                // "disabled".
                return units_[name].file_state;
            });
        manager_->finishRegistration();
    }

    // The unit's object path, its object created on first use.
    std::string unit_object(const std::string& name) {
        const auto path = unit_path(name);
        auto& unit = units_[name];
        // Later LoadUnit calls for the same unit answer the same path without registering its
        // object again.
        if (unit.object) return path;
        unit.object = sdbus::createObject(*connection_, path);
        // The getters capture name and path by value; states() re-reads the control file on every
        // property read.
        unit.object->registerProperty("ActiveState").onInterface(UNIT_INTERFACE).withGetter([this, name, path] {
            if (!signalling_) log(path + " " + UNIT_INTERFACE + " Get ActiveState");
            return states(name).first;
        });
        unit.object->registerProperty("SubState").onInterface(UNIT_INTERFACE).withGetter([this, name, path] {
            if (!signalling_) log(path + " " + UNIT_INTERFACE + " Get SubState");
            return states(name).second;
        });
        unit.object->finishRegistration();
        return path;
    }

    // The earliest switch still owed, or none; run() uses it to bound its poll wait.
    std::optional<Clock::time_point> next_switch() const {
        std::optional<Clock::time_point> next;
        for (const auto& [name, unit] : units_) {
            if (!unit.switch_signalled && (!next || unit.active_at < *next)) next = unit.active_at;
        }
        return next;
    }

    void signal_due_switches() {
        const auto now = Clock::now();
        for (auto& [name, unit] : units_) {
            if (unit.switch_signalled || now < unit.active_at) continue;
            unit.switch_signalled = true;
            // A unit without an object has no path to signal on, so its switch is marked done
            // silently.
            if (!unit.object) continue;
            // The signal carries the new values, read through the getters: not calls to log.
            signalling_ = true;
            unit.object->emitPropertiesChangedSignal(UNIT_INTERFACE, {"ActiveState", "SubState"});
            signalling_ = false;
        }
    }

    std::string control_path_;
    std::string log_path_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> manager_;
    // An ordered map of name to Unit; it owns each unit's bus object.
    std::map<std::string, Unit> units_;
    unsigned jobs_ = 0;
    // True only while signal_due_switches emits a PropertiesChanged.
    bool signalling_ = false;
};

}  // namespace
}  // namespace jix::testing

int main(int argc, char** argv) {
    // Exactly two arguments are required; anything else exits with status 2.
    if (argc != 3) {
        std::cerr << "usage: systemd_standin <control file> <call log>\n";
        return 2;
    }
    ::signal(SIGCHLD, SIG_IGN);
    // run() never returns, so the process ends by a signal such as SIGTERM or by an sdbus::Error
    // thrown while connecting or registering, which exits with status 1.
    try {
        jix::testing::Standin standin(argv[1], argv[2]);
        standin.run();
    } catch (const sdbus::Error& e) {
        std::cerr << "systemd_standin: " << e.what() << "\n";
        return 1;
    }
}
