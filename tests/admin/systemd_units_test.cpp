// The managed units against the systemd stand-in on a private bus: the exact calls of each operation, a failing
// call that stops the walk, the start wait, and the unit states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "jixshared/bus/systemd_util.hpp"
#include "jixshared/util/error.hpp"
#include "tests/support/bus_peers.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;

// systemd's escaped object path for firewalld.service, in which '.' becomes _2e.
const std::string FIREWALLD_PATH = "/org/freedesktop/systemd1/unit/firewalld_2eservice";

// Turns off the firewalld and network_manager peers and leaves the other options at their
// defaults.
BusPeersOptions standin_only() {
    BusPeersOptions options;
    options.firewalld = false;
    options.network_manager = false;
    return options;
}

std::vector<std::string> starts(const std::vector<std::string>& units, const std::string& member) {
    std::vector<std::string> calls;
    for (const auto& unit : units) calls.push_back(manager_call(member, unit + " replace"));
    return calls;
}

// `head` is taken by value so the result is head followed by tail without altering the caller's
// vector.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The text a property read leaves in peers_->calls(): object path, Unit interface, Get and the
// property name.
std::string state_read(const std::string& path, const std::string& property) {
    return path + " org.freedesktop.systemd1.Unit Get " + property;
}

class SystemdUnits : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also skips the test body, so no test runs without root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private bus in namespaces";
        peers_ = std::make_unique<BusPeers>(standin_only());
        cfg_ = peers_->file("jix.cfg");
        // Every test starts from a written configuration, because the commands without one fail
        // before reaching the bus.
        const auto r = run_jixadm({"-c", cfg_, "setup", "config", "-u", "http://jix.example.com", "-c", "3", "-g",
                                   "10.0.0.1:10.0.0.2:10.0.0.3", "-p", "pw"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    RunResult setup(const std::string& command) const {
        return run_jixadm({"-c", cfg_, "setup", command}, peers_->env());
    }

    std::unique_ptr<BusPeers> peers_;
    std::string cfg_;
};

TEST_F(SystemdUnits, ServicesAreEnabledAndDisabledInTheFixedOrder) {
    // Both start and stop walk this same order; stopping is not reversed.
    const std::vector<std::string> units{"firewalld.service", "quennel.service", "mariadb.service", "dravik.service",
                                         "corvane.service"};
    const auto enabled = setup("enable-services");
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    EXPECT_EQ(enabled.out, "");
    // One EnableUnitFiles call with runtime false and force true comes first, then one StartUnit
    // per unit in order.
    EXPECT_THAT(peers_->calls(), ElementsAreArray(with({manager_call("EnableUnitFiles", ALL_UNITS + " false true")},
                                                       starts(units, "StartUnit"))));
    peers_->clear_calls();
    const auto disabled = setup("disable-services");
    EXPECT_EQ(disabled.status, 0) << disabled.err;
    EXPECT_THAT(peers_->calls(), ElementsAreArray(with({manager_call("DisableUnitFiles", ALL_UNITS + " false")},
                                                       starts(units, "StopUnit"))));
}

TEST_F(SystemdUnits, AFailingCallEndsTheWalkWithTheManagersError) {
    struct Case {
        std::string command;
        std::string control;
        std::vector<std::string> calls;
    };
    // mariadb is the third unit started, so the expected calls end at its StartUnit and dravik and
    // corvane are never started; quennel is second to stop, so only two StopUnit calls appear.
    // Both runs exit 1 with the D-Bus error name in brackets followed by its message.
    const std::vector<Case> cases{
        {"enable-services", "fail-start mariadb.service org.freedesktop.systemd1.UnitMasked Unit is masked.",
         with({manager_call("EnableUnitFiles", ALL_UNITS + " false true")},
              starts({"firewalld.service", "quennel.service", "mariadb.service"}, "StartUnit"))},
        {"disable-services", "fail-stop quennel.service org.freedesktop.systemd1.UnitMasked Unit is masked.",
         with({manager_call("DisableUnitFiles", ALL_UNITS + " false")},
              starts({"firewalld.service", "quennel.service"}, "StopUnit"))},
    };
    for (const auto& c : cases) {
        peers_->set_control(c.control);
        peers_->clear_calls();
        const auto r = setup(c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_EQ(r.err, "Error: [org.freedesktop.systemd1.UnitMasked] Unit is masked.\n");
        EXPECT_THAT(peers_->calls(), ElementsAreArray(c.calls)) << c.command;
    }
}

TEST_F(SystemdUnits, CommandsWithoutConfigurationChangeNoUnit) {
    // Each command gets a path that does not exist; the single check after the loop shows that
    // none of the three made a bus call.
    for (const std::string command : {"enable-services", "disable-services", "firewall"}) {
        const auto r = run_jixadm({"-c", peers_->file("missing.cfg"), "setup", command}, peers_->env());
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err,
                  "Error: Please run jixadm setup config first.\n\nCaused by:\n    Failed to load config file '" +
                      peers_->file("missing.cfg") + "': No such file or directory (os error 2)\n");
    }
    EXPECT_TRUE(peers_->calls().empty());
}

// The start wait in the library itself, with short limits.
class StartWait : public SystemdUnits {
protected:
    // Starts firewalld through the stand-in and waits for it with `limit`.
    void start_and_wait(std::chrono::steady_clock::duration limit) const {
        // Starts the unit directly and then calls the library's wait, so the test sets its own
        // limit instead of the one setup firewall uses. storeResultsTo performs the call, so the
        // job exists before the wait begins.
        auto connection = sdbus::createSystemBusConnection();
        auto manager = sdbus::createProxy(*connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1");
        sdbus::ObjectPath job;
        manager->callMethod("StartUnit")
            .onInterface("org.freedesktop.systemd1.Manager")
            .withArguments(std::string("firewalld.service"), std::string("replace"))
            .storeResultsTo(job);
        SystemdUtil::wait_for_unit_start(*connection, *manager, ManagedUnit::firewalld, limit);
    }

    // Counts the ActiveState reads of firewalld, which is how many times the wait polled.
    std::size_t readings() const {
        std::size_t n = 0;
        for (const auto& call : peers_->calls()) n += call == state_read(FIREWALLD_PATH, "ActiveState") ? 1 : 0;
        return n;
    }
};

TEST_F(StartWait, AFailedUnitEndsTheWaitAtTheFirstReading) {
    peers_->set_control("state firewalld.service failed exit-code");
    try {
        SystemdUtil::enable_firewall_unit_for_setup();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Unit firewalld.service failed to start; ActiveState=failed, SubState=exit-code");
        EXPECT_TRUE(e.causes().empty());
    }
    // After LoadUnit the wait read ActiveState and SubState once each, so a failed state ends it
    // without another poll, and the error carries no causes.
    EXPECT_THAT(peers_->calls(),
                ElementsAreArray({manager_call("EnableUnitFiles", "[firewalld.service] false true"),
                                  manager_call("StartUnit", "firewalld.service replace"),
                                  manager_call("LoadUnit", "firewalld.service"),
                                  state_read(FIREWALLD_PATH, "ActiveState"), state_read(FIREWALLD_PATH, "SubState")}));
}

TEST_F(StartWait, AStartingUnitIsReadAgainUntilItIsActive) {
    peers_->set_control("start-delay firewalld.service 1.2");
    EXPECT_NO_THROW(SystemdUtil::enable_firewall_unit_for_setup());
    // Two or more readings show that a unit still starting is read again instead of ending the
    // wait.
    EXPECT_GE(readings(), 2u);
    EXPECT_THAT(peers_->calls(), Contains(state_read(FIREWALLD_PATH, "SubState")));
}

TEST_F(StartWait, TheLimitIsTestedBeforeTheState) {
    // Still starting when the limit passes: timed out.
    peers_->set_control("state firewalld.service activating start");
    try {
        start_and_wait(std::chrono::milliseconds(1500));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Timeout reached...");
    }
    // A unit that never leaves activating is read more than once before the 1500 ms limit ends the
    // wait.
    EXPECT_GE(readings(), 2u);

    // Active at the second reading, which comes after the limit: timed out all the same.
    peers_->set_control("start-delay firewalld.service 0.8");
    peers_->clear_calls();
    try {
        start_and_wait(std::chrono::milliseconds(500));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Timeout reached...");
    }
    // Exactly two readings: the second comes after both the limit and the start delay, and because
    // the limit is tested first, the active state seen in that reading does not save the wait.
    EXPECT_EQ(readings(), 2u) << ::testing::PrintToString(peers_->calls());
}

TEST_F(StartWait, SetupFirewallGivesUpAfterThirtySeconds) {
    peers_->set_control("state firewalld.service activating start");
    const auto r = setup("firewall");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Timeout reached...\n");
    // setup firewall ends with the timeout only after at least 30 readings.
    EXPECT_GE(readings(), 30u);
}

TEST_F(SystemdUnits, StatusListsTheFiveUnitsInOrderOrOnlyTheError) {
    ASSERT_EQ(setup("enable-services").status, 0);
    // Only mariadb is made to fail; the other units keep the active/running state that
    // enable-services left them in.
    peers_->set_control("state mariadb.service failed exit-code\n");
    const auto statuses = SystemdUtil::get_status();
    ASSERT_EQ(statuses.size(), 5u);
    const auto order = SystemdUtil::all_enums();
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // get_status returns one entry per managed unit, in all_enums() order.
        EXPECT_EQ(statuses[i].unit, order[i]);
        EXPECT_EQ(statuses[i].unit_file_state, "enabled");
        const bool failed = order[i] == ManagedUnit::mariadb;
        EXPECT_EQ(statuses[i].active_state, failed ? "failed" : "active");
        EXPECT_EQ(statuses[i].sub_state, failed ? "exit-code" : "running");
    }

    peers_->set_control("fail-file-state mariadb.service org.freedesktop.DBus.Error.AccessDenied Access denied");
    peers_->clear_calls();
    try {
        SystemdUtil::get_status();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "[org.freedesktop.DBus.Error.AccessDenied] Access denied");
    }
    // The refused GetUnitFileState for mariadb is the last recorded call, so get_status throws at
    // the first refusal instead of returning a partial list, and later units are not queried.
    EXPECT_EQ(peers_->calls().back(), manager_call("GetUnitFileState", "mariadb.service"));
}

TEST_F(SystemdUnits, CheckNodePrintsTheSectionsAndThePaddedServicesTable) {
    ASSERT_EQ(setup("enable-services").status, 0);
    // A state wider than its column is printed whole and pushes the rest of the row to the right.
    peers_->set_control("state mariadb.service reloading-or-restarting exit-code\n");
    const auto r = run_jixadm({"-c", cfg_, "check", "node"}, peers_->env());
    EXPECT_EQ(r.status, 0) << r.err;
    // Each header is searched from the previous match, so they must appear in this order; `at`
    // ends on the Services header, and the rest of the output is compared whole.
    std::size_t at = 0;
    for (const std::string header : {"Sizing", "Database", "Disk Space", "Swap", "RAM", "Services"}) {
        at = r.out.find("\n=== " + header + "\n", at);
        ASSERT_NE(at, std::string::npos) << header << " in " << r.out;
    }
    // Each cell is padded to its width and followed by one space. Runtime is 12 wide, so "active"
    // gets 6 pad spaces plus the separator, while the 23-character "reloading-or-restarting" gets
    // no padding and only the separator.
    EXPECT_EQ(r.out.substr(at),
              "\n=== Services\n"
              "Service                   Persistent     Runtime      Sub State \n"
              "firewalld.service:        enabled        active       running   \n"
              "quennel.service:          enabled        active       running   \n"
              "mariadb.service:          enabled        reloading-or-restarting exit-code \n"
              "dravik.service:           enabled        active       running   \n"
              "corvane.service:          enabled        active       running   \n");
}

TEST_F(SystemdUnits, CheckNodeEndsAfterTheServicesHeaderWhenAUnitIsRefused) {
    peers_->set_control("fail-file-state dravik.service org.freedesktop.DBus.Error.AccessDenied Access denied");
    const auto r = run_jixadm({"-c", cfg_, "check", "node"}, peers_->env());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, ::testing::StartsWith("\n=== Sizing\n"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("\n=== RAM\n  Total: "));
    // Output ends right after the Services header with no row, not even firewalld's, so rows are
    // printed only after every unit has been read. The error goes to stderr with "Task failed:"
    // rather than "Error:".
    EXPECT_THAT(r.out, ::testing::EndsWith("GB\n\n=== Services\n"));
    EXPECT_THAT(r.err, ::testing::StartsWith("Task failed: [org.freedesktop.DBus.Error.AccessDenied] Access denied"));
}

}  // namespace
}  // namespace jix::testing
