// setup firewall and check firewall of the real jixadm against the real firewalld and NetworkManager on a private
// bus (tests/support/bus_peers.hpp), and the lookup of the Galera device on its own. What firewalld holds is read
// back after a reload, so only what was made permanent counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "jixshared/bus/firewall_util.hpp"
#include "jixshared/cfg/cfg_file.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/quote.hpp"
#include "tests/support/bus_peers.hpp"
#include "tests/support/jixadm_run.hpp"

namespace jix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

const std::vector<std::string> HOSTS{"10.0.0.1", "10.0.0.2", "10.0.0.3"};
// One rich rule per peer and pair, so two peers give 2 × 4 = 8 rules. peer_step prints the pairs
// in this order, so reordering them changes every expected output below.
const std::vector<std::pair<std::string, std::string>> GALERA_PORTS{
    {"4567", "tcp"}, {"4567", "udp"}, {"4568", "tcp"}, {"4444", "tcp"}};

// The test's own view of firewalld.
class Firewalld {
public:
    // Every query goes through this one proxy on firewalld's root object; each call picks the root
    // or the zone interface itself.
    Firewalld()
        : connection_(sdbus::createSystemBusConnection()),
          proxy_(sdbus::createProxy(*connection_, "org.fedoraproject.FirewallD1", "/org/fedoraproject/FirewallD1")) {}

    // An empty string means firewalld has no explicit binding for the interface; the tests read it
    // as "not moved" and expect it after a check run or a reload that dropped a runtime-only move.
    std::string zone_of(const std::string& iface) {
        std::string zone;
        proxy_->callMethod("getZoneOfInterface").onInterface(ZONE).withArguments(iface).storeResultsTo(zone);
        return zone;
    }
    // A set makes the comparison ignore order and duplicates in firewalld's answer.
    std::set<std::string> rich_rules(const std::string& zone) {
        std::vector<std::string> rules;
        proxy_->callMethod("getRichRules").onInterface(ZONE).withArguments(zone).storeResultsTo(rules);
        return {rules.begin(), rules.end()};
    }
    // Each [port, protocol] pair becomes "port/protocol", e.g. {"80", "tcp"} gives "80/tcp", the
    // same text jixadm prints; at() throws on a pair with fewer than two entries.
    std::set<std::string> ports(const std::string& zone) {
        std::vector<std::vector<std::string>> ports;
        proxy_->callMethod("getPorts").onInterface(ZONE).withArguments(zone).storeResultsTo(ports);
        std::set<std::string> out;
        for (const auto& p : ports) out.insert(p.at(0) + "/" + p.at(1));
        return out;
    }
    // The last argument is firewalld's timeout, and 0 keeps the port open with no expiry. The
    // change is runtime only until persist is called.
    void add_port(const std::string& zone, const std::string& port, const std::string& protocol) {
        std::string answer;
        proxy_->callMethod("addPort")
            .onInterface(ZONE)
            .withArguments(zone, port, protocol, std::int32_t{0})
            .storeResultsTo(answer);
    }
    // Copies the runtime configuration to the permanent one, so a later reload keeps what add_port
    // did.
    void persist() { proxy_->callMethod("runtimeToPermanent").onInterface(ROOT).storeResultsTo(); }
    // Drops the runtime configuration for the permanent one; waits (bounded) until `iface` is bound to a zone
    // again when `rebound` (NetworkManager re-binds its devices after a reload).
    void reload(const std::string& iface = "", bool rebound = false) {
        proxy_->callMethod("reload").onInterface(ROOT).storeResultsTo();
        // The wait is bounded so that a device that never comes back leaves the loop after ten
        // seconds and the following assertion fails, rather than the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // With rebound false the condition stops before zone_of is called, so iface is never
        // looked at and the reload returns at once.
        while (rebound && zone_of(iface).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    static constexpr const char* ROOT = "org.fedoraproject.FirewallD1";
    static constexpr const char* ZONE = "org.fedoraproject.FirewallD1.zone";
    // Declared before proxy_, so the proxy is destroyed first while its connection still exists.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// Rewrites the whole file on every call, so each jixadm run sees only the hosts and port of that
// call. Returns the path so it can go straight onto jixadm's command line.
std::string write_cfg(const std::string& path, const std::vector<std::string>& hosts, std::uint16_t port = 80) {
    ICfgFile file;
    file.corvane = ICorvaneFile{.url = "http://jix.example.com/",
                                .port = port,
                                .ssl_cert = std::nullopt,
                                .ssl_key = std::nullopt,
                                .max_con = 1000,
                                .node_log_upload_max_chunk_bytes = 23068672,
                                .cluster_cnt = 3};
    // galera_hosts is the list jixadm picks the local address and the peers from; the remaining
    // fields are fixed for every test.
    file.db = IDbFile{.user = "api", .passwd = "pw", .db = "velmor_jix", .host = "127.0.0.1", .galera_hosts = hosts};
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.to_string_pretty();
    return path;
}

// Builds the expected rules with FirewallUtil's own rule builder, so the comparison does not
// depend on how a rule is spelled.
std::set<std::string> peer_rules(const std::vector<std::string>& peers) {
    std::set<std::string> rules;
    for (const auto& peer : peers) {
        for (const auto& [port, protocol] : GALERA_PORTS) {
            rules.insert(FirewallUtil::rich_rule_for_source_port(peer, port, protocol));
        }
    }
    return rules;
}

// The lines of one peer step: every port opened in `zone`, found open, or found closed.
enum class Ports { opened, open, closed };
std::string peer_step(const std::string& peer, Ports ports, const std::string& zone = "internal") {
    std::string out = peer + ":\n";
    for (const auto& [port, protocol] : GALERA_PORTS) {
        const auto pp = port + "/" + protocol;
        // Exactly one of the three branches matches a given value.
        if (ports == Ports::opened)
            out += "  Opening..." + pp + "\n  " + pp + " opened in zone \"" + zone + "\" for " + peer + "\n";
        if (ports == Ports::open) out += "  " + pp + " is open\n";
        if (ports == Ports::closed) out += "  " + pp + " is CLOSED\n";
    }
    return out;
}

const std::string PERSISTED = "Persisted firewalld configuration.\n";
const std::string NO_CHANGES = "No changes made.\n";
const std::string LOCAL = "Local Galera IP 10.0.0.1 on device eth1\n";
const std::string WEB = "Webserver on device eth1\n";
const std::string MOVED =
    "Moving eth1 from zone \"public\" to zone \"internal\"\n"
    "eth1 moved to zone \"internal\"\n";
// The step for port 80. Unlike the peer steps, its lines are not indented and name no source.
const std::string WEB_OPENED = WEB + "Opening...80/tcp\n80/tcp opened in zone \"internal\"\n";

// The files of firewalld's permanent configuration with their contents and modification times.
std::map<std::string, std::pair<std::string, std::int64_t>> permanent_files(const BusPeers& peers) {
    std::map<std::string, std::pair<std::string, std::int64_t>> files;
    // Walks every regular file under the directory the bus peers give firewalld for its permanent
    // configuration.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(peers.file("fw-etc"))) {
        if (!entry.is_regular_file()) continue;
        // stat's return value is not checked, so an unreadable file keeps a zero time.
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        // The time is combined into nanoseconds, e.g. 5 s and 7 ns give 5000000007. A rewrite with
        // identical contents still changes the map.
        files[entry.path().string()] = {read_whole_file(entry.path().string()),
                                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return files;
}

class FirewallCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests skip rather than fail for a non-root user.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private bus in namespaces";
    }
    void start(BusPeersOptions options = {}) {
        // The old peers are torn down before the new ones are built, so two sets never exist at
        // once.
        peers_.reset();
        peers_ = std::make_unique<BusPeers>(std::move(options));
    }
    // Writes a fresh configuration into the peers' directory before each run and passes the peers'
    // environment, so jixadm talks to this test's private bus.
    RunResult run(const std::string& group, const std::vector<std::string>& hosts = HOSTS, std::uint16_t port = 80) {
        const auto cfg = write_cfg(peers_->file("jix.cfg"), hosts, port);
        return run_jixadm({"-c", cfg, group, "firewall"}, peers_->env());
    }
    std::unique_ptr<BusPeers> peers_;
};

TEST_F(FirewallCheck, FixRunMovesTheDeviceOpensThePortsAndPersistsThenARerunChangesNothing) {
    start();
    const auto fixed = run("setup");
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.err, "");
    // A persist line follows every step that changed something: the move, each peer and the web
    // port. That makes four in all.
    EXPECT_EQ(fixed.out, MOVED + PERSISTED + LOCAL + peer_step("10.0.0.2", Ports::opened) + PERSISTED +
                             peer_step("10.0.0.3", Ports::opened) + PERSISTED + WEB_OPENED + PERSISTED);
    // firewalld was enabled and started twice over, each time found running at once.
    const auto enable = manager_call("EnableUnitFiles", "[firewalld.service] false true");
    const auto calls = peers_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), enable), 2);

    Firewalld fw;
    fw.reload();
    // This is read after the reload, so eth1's binding to internal is in the permanent
    // configuration.
    EXPECT_EQ(fw.zone_of("eth1"), "internal");
    EXPECT_EQ(fw.rich_rules("internal"), peer_rules({"10.0.0.2", "10.0.0.3"}));
    EXPECT_THAT(fw.ports("internal"), ElementsAre("80/tcp"));
    // Peers are opened only in internal, and nothing is added to the zone eth1 left.
    EXPECT_THAT(fw.rich_rules("public"), IsEmpty());

    // Taken after the reload and before the rerun, so any file the rerun writes shows up in the
    // comparison below.
    const auto before = permanent_files(*peers_);
    const auto rerun = run("setup");
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    // Each step now ends with NO_CHANGES instead of PERSISTED, and the move becomes "already in
    // zone".
    EXPECT_EQ(rerun.out, "eth1 is already in zone \"internal\"\n" + NO_CHANGES + LOCAL +
                             peer_step("10.0.0.2", Ports::open) + NO_CHANGES + peer_step("10.0.0.3", Ports::open) +
                             NO_CHANGES + WEB + "80/tcp is open in zone \"internal\"\n" + NO_CHANGES);
    // An equal map means no file under the permanent configuration was added, removed or rewritten
    // by the rerun.
    EXPECT_EQ(permanent_files(*peers_), before);

    const auto report = run("check");
    EXPECT_EQ(report.status, 0) << report.err;
    // check prints the same findings as the rerun but no NO_CHANGES lines.
    EXPECT_EQ(report.out, "eth1 is already in zone \"internal\"\n" + LOCAL + peer_step("10.0.0.2", Ports::open) +
                              peer_step("10.0.0.3", Ports::open) + WEB + "80/tcp is open in zone \"internal\"\n");
}

TEST_F(FirewallCheck, ReportModeNamesTheZoneTheDeviceIsInAndChangesNothing) {
    start();
    const auto before = permanent_files(*peers_);
    const auto r = run("check");
    EXPECT_EQ(r.status, 0) << r.err;
    // The report names "public" for eth1 even though firewalld has no explicit binding, which
    // zone_of below returns as an empty string.
    EXPECT_EQ(r.out, "eth1 is in zone \"public\", expected \"internal\"\n" + LOCAL +
                         peer_step("10.0.0.2", Ports::closed) + peer_step("10.0.0.3", Ports::closed) + WEB +
                         "80/tcp is CLOSED in zone \"public\"\n");
    // check leaves every permanent file as it was.
    EXPECT_EQ(permanent_files(*peers_), before);
    Firewalld fw;
    EXPECT_EQ(fw.zone_of("eth1"), "");
    EXPECT_THAT(fw.rich_rules("public"), IsEmpty());
    EXPECT_THAT(fw.rich_rules("internal"), IsEmpty());
    // Reporting still makes sure firewalld is enabled and running.
    EXPECT_EQ(peers_->calls().front(), manager_call("EnableUnitFiles", "[firewalld.service] false true"));
}

TEST_F(FirewallCheck, APortOpenForEverySourceNeedsNoRichRule) {
    start();
    Firewalld fw;
    // Opens 4567/tcp in internal for every source and persists it before jixadm runs.
    fw.add_port("internal", "4567", "tcp");
    fw.persist();
    const auto r = run("setup");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string peer2 = peer_step("10.0.0.2", Ports::opened);
    std::string peer3 = peer_step("10.0.0.3", Ports::opened);
    // For each peer, both opening lines for 4567/tcp are cut out and replaced by one "is open"
    // line. The cut runs from the start of the tcp opening up to the udp opening, which works
    // because tcp comes first in GALERA_PORTS.
    for (auto* step : {&peer2, &peer3}) {
        const auto from = step->find("  Opening...4567/tcp");
        const auto to = step->find("  Opening...4567/udp");
        step->replace(from, to - from, "  4567/tcp is open\n");
    }
    EXPECT_EQ(r.out, MOVED + PERSISTED + LOCAL + peer2 + PERSISTED + peer3 + PERSISTED + WEB_OPENED + PERSISTED);
    fw.reload();
    auto rules = peer_rules({"10.0.0.2", "10.0.0.3"});
    // Drops the 4567/tcp rules from the expected set, since the open port already covers every
    // source.
    std::erase_if(rules,
                  [](const std::string& rule) { return rule.find("\"4567\" protocol=\"tcp\"") != std::string::npos; });
    EXPECT_EQ(fw.rich_rules("internal"), rules);
    EXPECT_EQ(fw.ports("internal"), (std::set<std::string>{"4567/tcp", "80/tcp"}));
}

TEST_F(FirewallCheck, TheLocalAddressIsSkippedHoweverOftenListedAndOtherEntriesAreCheckedEachTime) {
    start();
    const auto r = run("setup", {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, MOVED + PERSISTED + LOCAL + peer_step("10.0.0.2", Ports::opened) + PERSISTED +
                         peer_step("10.0.0.2", Ports::open) + NO_CHANGES + WEB_OPENED + PERSISTED);

    // Only the local address: no peer step, port 80 all the same.
    const auto alone = run("check", {"10.0.0.1"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    // With no peers the run goes straight from the local line to the web port.
    EXPECT_EQ(alone.out,
              "eth1 is already in zone \"internal\"\n" + LOCAL + WEB + "80/tcp is open in zone \"internal\"\n");
}

TEST_F(FirewallCheck, CorvanesOwnPortIsOpenedAfterPort80) {
    start();
    const auto r = run("setup", HOSTS, 8443);
    EXPECT_EQ(r.status, 0) << r.err;
    // Port 80 is still opened first, followed by its own persist. The configured port then gets a
    // second web step and another persist.
    EXPECT_THAT(r.out, HasSubstr(WEB_OPENED + PERSISTED + WEB +
                                 "Opening...8443/tcp\n8443/tcp opened in zone \"internal\"\n" + PERSISTED));
    Firewalld fw;
    fw.reload();
    EXPECT_EQ(fw.ports("internal"), (std::set<std::string>{"80/tcp", "8443/tcp"}));

    const auto report = run("check", HOSTS, 8443);
    EXPECT_THAT(report.out, HasSubstr(WEB + "80/tcp is open in zone \"internal\"\n" + WEB +
                                      "8443/tcp is open in zone \"internal\"\n"));
}

TEST_F(FirewallCheck, ANetworkManagerDeviceKeepsTheZoneThatHoldsTheRules) {
    BusPeersOptions options;
    // Makes eth1 a device with a NetworkManager profile, the case the kept line below handles.
    options.nm_profile = true;
    start(options);
    const auto r = run("setup");
    EXPECT_EQ(r.status, 0) << r.err;
    // firewalld drops the binding of a NetworkManager device on every persist after the first.
    const std::string kept = "eth1 lost zone \"internal\" while persisting; moved back to zone \"internal\"\n";
    // One kept line follows each of the three persists after the first, and each one moves eth1
    // back into internal.
    EXPECT_EQ(r.out, MOVED + PERSISTED + LOCAL + peer_step("10.0.0.2", Ports::opened) + PERSISTED + kept +
                         peer_step("10.0.0.3", Ports::opened) + PERSISTED + kept + WEB_OPENED + PERSISTED + kept);

    Firewalld fw;
    // This checks the runtime binding before any reload.
    EXPECT_EQ(fw.zone_of("eth1"), "internal");
    // NetworkManager binds its device again after a reload, so the zone is read only once eth1 is
    // back or ten seconds have passed.
    fw.reload("eth1", true);
    EXPECT_EQ(fw.zone_of("eth1"), "internal");
    EXPECT_EQ(fw.rich_rules("internal"), peer_rules({"10.0.0.2", "10.0.0.3"}));
    EXPECT_THAT(fw.ports("internal"), ElementsAre("80/tcp"));
    EXPECT_THAT(fw.rich_rules("public"), IsEmpty());
    EXPECT_THAT(fw.ports("public"), IsEmpty());

    const auto rerun = run("setup");
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    // A rerun on a configuration that already holds the rules persists nothing, even for a
    // NetworkManager device.
    EXPECT_THAT(rerun.out, Not(HasSubstr(PERSISTED)));
}

TEST_F(FirewallCheck, AFailedPersistEndsTheRunWithTheBusErrorAsCause) {
    start();
    // firewalld can no longer write its permanent configuration.
    const auto ro = peers_->run_in_namespace({"mount", "-o", "remount,ro,bind", "/etc/firewalld"});
    ASSERT_EQ(ro.status, 0) << ro.err;
    const auto r = run("setup");
    // The run stops at the first persist, so only the move was printed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, MOVED);
    // The cause line carries the firewalld bus error's name, followed by its text, which is not
    // checked.
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: failed to persist firewalld runtime configuration\n\nCaused by:\n"
                                             "    [org.fedoraproject.FirewallD1.Exception] "));
    // The move stays in the runtime configuration only.
    Firewalld fw;
    EXPECT_EQ(fw.zone_of("eth1"), "internal");
    fw.reload();
    // After a reload the move is gone, because it never reached the permanent configuration.
    EXPECT_EQ(fw.zone_of("eth1"), "");
}

TEST_F(FirewallCheck, AGaleraHostThatIsNoAddressIsRefusedBeforeAnythingIsTouched) {
    start();
    const auto before = permanent_files(*peers_);
    // A network in CIDR form, an address followed by more text, and an address with a trailing
    // space. Each one is refused even though the text starts with or contains a valid address.
    for (const std::string entry : {"0.0.0.0/0", "10.0.0.2\" accept", "10.0.0.2 "}) {
        for (const std::string group : {"setup", "check"}) {
            // The bad entry sits between the local address and a valid peer, so the refusal must
            // come before either of them is handled.
            const auto r = run(group, {"10.0.0.1", entry, "10.0.0.3"});
            EXPECT_EQ(r.status, 1) << group << entry;
            EXPECT_EQ(r.out, "");
            const auto message = "Galera host " + jix::quoted(entry) + " is not an IPv4 address\n";
            // setup and check report the same message under different prefixes.
            EXPECT_EQ(r.err, (group == "setup" ? "Error: " : "Task failed: ") + message);
        }
    }
    // Unlike a successful check, which enables firewalld first, a refused host leads to no manager
    // call at all.
    EXPECT_THAT(peers_->calls(), IsEmpty());
    EXPECT_EQ(permanent_files(*peers_), before);
    EXPECT_EQ(Firewalld().zone_of("eth1"), "");
}

TEST_F(FirewallCheck, FirewalldOrNetworkManagerGoneFromTheBus) {
    BusPeersOptions without_nm;
    without_nm.network_manager = false;
    start(without_nm);
    const auto no_nm = run("setup");
    EXPECT_EQ(no_nm.status, 1);
    EXPECT_EQ(no_nm.out, "");
    // The NetworkManager error comes out bare, while the firewalld error below is wrapped with the
    // interface it was asked about. Neither run prints anything to standard output first.
    EXPECT_EQ(no_nm.err,
              "Error: [org.freedesktop.DBus.Error.ServiceUnknown] The name org.freedesktop.NetworkManager was not "
              "provided by any .service files\n");

    BusPeersOptions without_firewalld;
    without_firewalld.firewalld = false;
    start(without_firewalld);
    const auto no_fw = run("setup");
    EXPECT_EQ(no_fw.status, 1);
    EXPECT_EQ(no_fw.out, "");
    EXPECT_EQ(no_fw.err,
              "Error: failed to get zone for interface \"eth1\"\n\nCaused by:\n    "
              "[org.freedesktop.DBus.Error.ServiceUnknown] The name org.fedoraproject.FirewallD1 was not provided by "
              "any .service files\n");
}

// The lookup on its own: exact text, one match only, every device looked at.
TEST_F(FirewallCheck, LookupFindsExactlyOneDeviceByExactText) {
    struct Case {
        std::vector<std::string> hosts;
        std::string result;  // "device address", or the error
    };
    // Returns either "device address" or the error's message, so one string compares both
    // outcomes.
    const auto lookup = [](const std::vector<std::string>& hosts) {
        try {
            const auto found = FirewallUtil::get_local_galera_interface(hosts);
            return found.device + " " + found.address;
        } catch (const Error& e) {
            return e.message();
        }
    };
    BusPeersOptions nm_only;
    nm_only.firewalld = false;
    nm_only.systemd = false;
    // Only NetworkManager is on the bus, so the lookup is tested without firewalld or the manager.
    start(nm_only);
    // The hosts' order does not matter, and a repeated address counts as one match. A host whose
    // text differs from the address in any way, such as a space, a leading zero or a prefix
    // length, does not match, and the loopback device counts like any other.
    const std::vector<Case> one_device{
        {{"10.0.0.3", "10.0.0.2", "10.0.0.1"}, "eth1 10.0.0.1"},
        {{"10.0.0.1", "10.0.0.1"}, "eth1 10.0.0.1"},
        {{"10.0.0.2", "10.0.0.3"}, R"(No matching interfaces found ["10.0.0.2", "10.0.0.3"])"},
        {{}, "No matching interfaces found []"},
        {{" 10.0.0.1", "010.0.0.1", "10.0.0.1/24"},
         R"(No matching interfaces found [" 10.0.0.1", "010.0.0.1", "10.0.0.1/24"])"},
        {{"127.0.0.1"}, "lo 127.0.0.1"},
    };
    for (const auto& c : one_device) EXPECT_EQ(lookup(c.hosts), c.result);

    nm_only.extra_addresses = {{"eth1p", "10.0.0.1/24"}, {"eth1p", "192.0.2.7/24"}};
    start(nm_only);
    const std::vector<Case> two_devices{
        {{"10.0.0.1"},
         R"(More than one matching interfaces found ["10.0.0.1"] : [("eth1", "10.0.0.1"), ("eth1p", "10.0.0.1")])"},
        {{"10.0.0.3", "192.0.2.7"}, "eth1p 192.0.2.7"},
    };
    for (const auto& c : two_devices) EXPECT_EQ(lookup(c.hosts), c.result);
}

}  // namespace
}  // namespace jix::testing
