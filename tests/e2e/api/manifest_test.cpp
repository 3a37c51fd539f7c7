// The cluster unit manifest over a real connection: a node of the cluster asks with c_get_cluster_units. Units are
// written straight into their tables; profiles and workloads go through their records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/pool.hpp"
#include "jixshared/records/cluster_reboot_schedule.hpp"
#include "jixshared/records/profile.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/records/workload2profile.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/random.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Holds the two keys the tests need for a unit row they insert. `unit_id` is read back from the
// database and joins the unit's versions and workload links. `unit_uuid` is made on the client
// side and is how a unit is found in a manifest reply.
struct TestUnit {
    std::uint64_t unit_id = 0;
    std::string unit_uuid;
};

// Column values for a unit row, so each test names only the fields it cares about. `required` and
// `desired` are placement-tag bit masks: 0x101 is reported as 257 and named by the tags of bits 1
// and 256. When both `node_cnt` and `cluster_cnt` are non-zero, the manifest keeps only the
// per-cluster count. `scale` makes a profile's factors count as 1.0.
struct UnitSpec {
    std::uint64_t type = 1;
    std::string name = "app";
    std::optional<std::string> run_as{};
    std::uint64_t node_cnt = 1;
    std::uint64_t cluster_cnt = 0;
    bool scale = false;
    std::uint64_t required = 0;
    std::uint64_t desired = 0;
};

class ManifestOverHttp : public ::testing::Test {
protected:
    // Builds the scene every test starts from: a fresh schema, two tenants with the same password
    // hash, registries for the owner, and one cluster with one node in the owner's project. The
    // server starts only after the commit, so its first request already sees these rows.
    void SetUp() override {
        create_latest_schema();
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        const auto passwd_hash = passwd::sha256("manifest-test-password");
        owner_ = add_tenant(tx, "owner", passwd_hash);
        rival_ = add_tenant(tx, "rival", passwd_hash);
        registries_ = add_registries(tx, owner_);
        cluster_uuid_ = random::uuid_v4();
        // The cluster row is written directly, with `last_seen_tstamp` at 0. Some tests reset it
        // to 0 again and check that a manifest call moves it.
        tx.exec(
            "INSERT INTO clusters (cluster_uuid, cluster_name, project_id, cluster_descr, cluster_tz, velmorfs_config, "
            "cluster_ip, warning_nodes, critical_nodes, normal_nodes, last_updated, last_seen_tstamp, "
            "shared_storage_type, nfs_options) VALUES (?, 'edge', ?, '', 'UTC', 0, NULL, 0, 0, 0, 0, 0, 0, 0)",
            cluster_uuid_, owner_.project.project_id);
        // `last_insert_id` must be read before the next INSERT, because that INSERT would replace
        // it.
        cluster_id_ = tx.last_insert_id();
        // Gives the cluster its reboot-schedule row. `trigger_reboot_for_cluster` later marks a
        // reboot as due on this schedule.
        ClusterRebootSchedule::new_cluster_default(cluster_id_, "UTC").store(tx);
        node_uuid_ = random::uuid_v4();
        tx.exec(
            "INSERT INTO nodes (node_uuid, cluster_id, node_name, frontend_ips, backend_ips, node_index, node_descr, "
            "is_storage_server, placement_tag_mask, last_seen_tstamp) VALUES (?, ?, 'node', '', '', 0, '', 0, 0, 0)",
            node_uuid_, cluster_id_);
        tx.commit();
        server_ = CorvaneProcess::start({});
    }

    // Runs `f` on a transaction of its own and commits.
    template <class F>
    static auto in_tx(F&& f) {
        auto lease = test_pool()->acquire();
        db::Tx tx(*lease);
        // The branch is chosen at compile time from what `f` returns. A void `f` yields nothing,
        // otherwise its result is returned. In both cases the commit happens after `f` returns, so
        // a caller reads the result only once its writes are committed.
        if constexpr (std::is_void_v<decltype(f(tx))>) {
            f(tx);
            tx.commit();
        } else {
            auto result = f(tx);
            tx.commit();
            return result;
        }
    }

    // The node's c_get_cluster_units reply; `dump` asks the server to print the request's task log.
    json manifest(const json& known_units = json::array(), bool dump = false) {
        // Each call opens a fresh connection, and `_node` plus `_cluster` make the request come
        // from this cluster's node. `known_units` is passed on unchecked, so a test can send a
        // non-array (see the empty-manifest test).
        auto client = HttpClient::plain(server_->port());
        json body = {{"_node", node_uuid_}, {"_cluster", cluster_uuid_}, {"known_units", known_units}};
        if (dump) body["_dump"] = true;
        return call(client, "c_get_cluster_units", body);
    }
    json units_of(const json& known_units = json::array(), bool dump = false) {
        // A reply without `units` yields an empty array, so callers can always iterate. The status
        // check marks the test failed but does not stop it.
        const json reply = manifest(known_units, dump);
        EXPECT_EQ(reply.value("_status", ""), "OK") << reply.dump();
        return reply.value("units", json::array());
    }

    static TestUnit add_unit(db::Tx& tx, const Tenant& tenant, const UnitSpec& spec) {
        // `unit_id` stays 0 until the INSERT below fills it.
        TestUnit unit{.unit_uuid = random::uuid_v4()};
        // `project_id` comes from the tenant, so a rival's unit can be made here and linked to the
        // owner's workload. An empty `run_as` is written as NULL.
        tx.exec(
            "INSERT INTO units (unit_uuid, type, unit_name, unit_descr, cluster_cnt, node_cnt, project_id, run_as, "
            "scale, required_placement_tags, desired_placement_tags) VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?)",
            unit.unit_uuid, spec.type, spec.name, spec.cluster_cnt, spec.node_cnt, tenant.project.project_id,
            spec.run_as, spec.scale, spec.required, spec.desired);
        unit.unit_id = tx.last_insert_id();
        return unit;
    }
    // Returns the `unit_version_id`, which keys the version's command, container, VM, port and env
    // rows. `tags` is the mask a profile's version tag is matched against; only its four low bits
    // count.
    static std::uint64_t add_version(db::Tx& tx, const TestUnit& unit, std::uint64_t version, std::uint64_t tags) {
        tx.exec("INSERT INTO unit_versions (unit_id, version, version_tags, frozen) VALUES (?, ?, ?, 0)", unit.unit_id,
                version, tags);
        return tx.last_insert_id();
    }
    static void link(db::Tx& tx, const TestUnit& unit, const Workload& workload) {
        // Writes the link directly, without checking that unit and workload share a project.
        tx.exec("INSERT INTO units2workloads (unit_id, workload_id) VALUES (?, ?)", unit.unit_id, workload.workload_id);
    }
    // A profile of the owner assigned to the cluster with these values and carrying `workloads`.
    Profile add_profile(db::Tx& tx, std::string_view name, std::uint64_t version_tag, std::uint64_t priority,
                        double cluster_scale, double node_scale, const std::vector<Workload>& workloads) {
        // Assigns the profile to this one cluster only, with one value each for version tag,
        // priority and the two scale factors, and then attaches the workloads by UUID.
        auto profile = Profile::create(tx, name, std::nullopt, owner_.project.project_id);
        Profile2Cluster::assign_to_clusters(tx, profile.profile_uuid, owner_.project.project_id, {cluster_uuid_},
                                            {version_tag}, {priority}, {cluster_scale}, {node_scale});
        std::vector<std::string> uuids;
        for (const auto& w : workloads) uuids.push_back(w.workload_uuid);
        Workload2Profile::assign_workloads_to_profile(tx, profile.profile_uuid, uuids, owner_.project.project_id);
        return profile;
    }

    std::int64_t cluster_last_seen() {
        return in_tx([&](db::Tx& tx) {
            // Reads the cluster's last-seen stamp in a committed transaction of its own, so it
            // sees what the server's request committed.
            return *tx.query_first("SELECT last_seen_tstamp FROM clusters WHERE cluster_id=?", cluster_id_)->get_i64(0);
        });
    }

    Tenant owner_;
    Tenant rival_;
    TenantRegistries registries_;
    std::string cluster_uuid_;
    std::uint64_t cluster_id_ = 0;
    std::string node_uuid_;
    std::unique_ptr<CorvaneProcess> server_;
};

TEST_F(ManifestOverHttp, ExactRowOfEachUnitTypeAndKnownKeys) {
    struct Made {
        TestUnit cmd, container, retired, vm, other;
    };
    const Made made = in_tx([&](db::Tx& tx) {
        // Tag bit 256 is stored with padding; the expected names show it trimmed to "rack-a".
        // INSERT IGNORE leaves an existing row for bit 256 in place.
        tx.exec("INSERT IGNORE INTO placement_tags (bit_value, placement_tag_name) VALUES (256, ' rack-a ')");
        const auto w = Workload::create(tx, "web", 1, "", owner_.project.project_id);
        Made m;
        // The cmd unit carries a run-as user, required 0x101 = 257 and desired 0x4, and the
        // per-node count 2 appears as `per_node_cnt` because `cluster_cnt` is 0.
        m.cmd = add_unit(tx, owner_,
                         {.type = 1, .name = "cmd", .run_as = "svc", .node_cnt = 2, .required = 0x101, .desired = 0x4});
        const auto cmd_v = add_version(tx, m.cmd, 1, 1);
        tx.exec("INSERT INTO unit_version_cmds (unit_version_id, cmd) VALUES (?, 'run.sh --serve')", cmd_v);
        tx.exec(
            "INSERT INTO unit_env_variables (unit_version_id, variable_name, variable_value) VALUES (?, 'A', '1'), "
            "(?, 'VELMOR_X', '')",
            cmd_v, cmd_v);
        tx.exec(
            "INSERT INTO unit_version_ports (unit_version_id, internal_port, protocol, external_base_port, stride, "
            "created_tstamp, updated_tstamp) VALUES (?, 8080, 1, 30000, 2, 0, 0)",
            cmd_v);
        // In the C++ source `'app\\\\.example'` becomes the SQL literal `'app\\.example'`, which
        // stores `app\.example`. The expected JSON `"app\\.example"` decodes to that same text.
        tx.exec(
            "INSERT INTO unit_web_access (unit_id, hostname, ssl_cert, ssl_key, node_balancing, allow_http, "
            "internal_port, hostname_exclude) VALUES (?, 'app\\\\.example', NULL, NULL, 1, 0, 8080, NULL)",
            m.cmd.unit_id);

        // Version 1 of this container uses the active registry, so its details carry that
        // registry's URL, user and password.
        m.container = add_unit(tx, owner_, {.type = 2, .name = "box"});
        tx.exec(
            "INSERT INTO unit_version_containers (unit_version_id, image, mount_persistent, mount_shared, "
            "container_registry_id, provision_mode) VALUES (?, 'team/app:2', '/data', NULL, ?, 1)",
            add_version(tx, m.container, 1, 1), registries_.active.container_registry_id);
        // Its version points at the deactivated registry: the row still appears, with null
        // details, and the server logs the missing registry id.
        m.retired = add_unit(tx, owner_, {.type = 2, .name = "old"});
        tx.exec(
            "INSERT INTO unit_version_containers (unit_version_id, image, mount_persistent, mount_shared, "
            "container_registry_id, provision_mode) VALUES (?, 'team/old:1', NULL, NULL, ?, 0)",
            add_version(tx, m.retired, 1, 1), registries_.inactive.container_registry_id);
        m.vm = add_unit(tx, owner_, {.type = 3, .name = "vm"});
        tx.exec(
            "INSERT INTO unit_version_vm (unit_version_id, image, memory_gb, vcpus, upgrade_strategy, sha256sum) "
            "VALUES (?, 'https://images.example.com/vm.qcow2', 4, 2, 0, 'abc')",
            add_version(tx, m.vm, 1, 1));
        m.other = add_unit(tx, owner_, {.type = 4, .name = "other"});
        add_version(tx, m.other, 1, 1);
        // All five units hang off the one workload `web`, and profile `prod` (tag 1) selects
        // version 1 of each. That gives five rows, one per unit.
        for (const auto* u : {&m.cmd, &m.container, &m.retired, &m.vm, &m.other}) link(tx, *u, w);
        add_profile(tx, "prod", 1, 3, 1.0, 1.0, {w});
        return m;
    });

    // `dump` is set so the server also prints this request's task log.
    const json units = units_of(json::array(), true);
    ASSERT_EQ(units.size(), 5u) << units.dump();
    std::map<std::string, json> by_uuid;
    // Keyed by UUID because the reply is ordered by unit UUID, not by insertion order.
    for (const auto& u : units) by_uuid[u.at("unit_uuid").get<std::string>()] = u;
    // Sorted by unit UUID.
    EXPECT_TRUE(std::is_sorted(units.begin(), units.end(),
                               [](const json& a, const json& b) { return a.at("unit_uuid") < b.at("unit_uuid"); }));

    // The whole cmd row is compared. The description joins unit, workload and profile, and
    // protocol 1 is reported as "UDP".
    EXPECT_EQ(by_uuid.at(made.cmd.unit_uuid), json::parse(R"({
        "description": "cmd -> web -> prod",
        "desired_placement_tag_names": ["UPS"], "desired_placement_tags": 4,
        "details": {"cmd": "run.sh --serve"},
        "per_cluster_cnt": 0, "per_node_cnt": 2,
        "required_placement_tag_names": ["GPU", "rack-a"], "required_placement_tags": 257,
        "run_as": "svc",
        "unit_env_vars": {"A": "1", "VELMOR_X": ""},
        "unit_name": "cmd",
        "unit_ports": [{"external_base_port": 30000, "internal_port": 8080, "protocol": "UDP", "stride": 2}],
        "unit_type": 1, "unit_uuid": ")" + made.cmd.unit_uuid +
                                                          R"(", "unit_version": 1,
        "web_access": {"allow_http": false, "hostname": "app\\.example", "hostname_exclude": null,
                       "internal_port": 8080, "node_balancing": true, "ssl_cert": null, "ssl_key": null}})"));
    EXPECT_EQ(by_uuid.at(made.container.unit_uuid).at("details"), json::parse(R"({"image": "team/app:2",
        "mount_persistent": "/data", "mount_shared": null, "provision_mode": 1, "registry_method": "basic",
        "registry_passwd": "registry secret", "registry_url": "https://hub.example.com", "registry_user": "puller"})"));
    EXPECT_EQ(by_uuid.at(made.vm.unit_uuid).at("details"), json::parse(R"({"image":
        "https://images.example.com/vm.qcow2", "memory_gb": 4, "sha256sum": "abc", "upgrade_strategy": 0,
        "vcpus": 2})"));
    // A container whose registry was deactivated, and a unit of no known type: no details.
    EXPECT_EQ(by_uuid.at(made.retired.unit_uuid).at("details"), nullptr);
    EXPECT_EQ(by_uuid.at(made.other.unit_uuid).at("details"), nullptr);
    // No variables, ports, web access or run-as user: null, not {} or [].
    for (const auto& key : {"unit_env_vars", "unit_ports", "web_access", "run_as"})
        EXPECT_EQ(by_uuid.at(made.vm.unit_uuid).at(key), nullptr) << key;
    // An empty tag set gives an empty array of names, while the optional parts above give null.
    EXPECT_EQ(by_uuid.at(made.vm.unit_uuid).at("required_placement_tag_names"), json::array());
    EXPECT_TRUE(server_->wait_for_stdout(
        fmt::format("Missing container_registry_id {} for unit_version_id", registries_.inactive.container_registry_id),
        30s));

    // A known key (exact text) shortens its row only, and its larger parts are not read; a key differing in case,
    // another version's key and a number shorten nothing.
    std::string upper = made.container.unit_uuid + "/1";
    // Upper-casing the container's key makes it miss, which shows that keys are compared by exact
    // text.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Four known keys. `cmd/1` matches the cmd unit's version 1. The upper-cased container key,
    // `vm/2` (the VM has only version 1) and the number 7 match nothing.
    const json shortened = units_of({made.cmd.unit_uuid + "/1", upper, made.vm.unit_uuid + "/2", 7});
    ASSERT_EQ(shortened.size(), units.size());
    for (const auto& u : shortened) {
        json expected = by_uuid.at(u.at("unit_uuid").get<std::string>());
        if (u.at("unit_uuid") == made.cmd.unit_uuid) {
            // Only the matched cmd row loses its larger parts, set to null. Its other fields and
            // every other row equal the first reply.
            for (const auto& key : {"details", "web_access", "unit_env_vars", "unit_ports"}) expected[key] = nullptr;
        }
        EXPECT_EQ(u, expected);
    }
}

TEST_F(ManifestOverHttp, SelectionOrderAndCounts) {
    struct Made {
        TestUnit shared, scaled, tenth, both, tagged;
    };
    const Made made = in_tx([&](db::Tx& tx) {
        const auto first = Workload::create(tx, "first", 1, "", owner_.project.project_id);
        const auto second = Workload::create(tx, "second", 1, "", owner_.project.project_id);
        Made m;
        // Two versions that both carry a bit of the mask give two rows.
        m.shared = add_unit(tx, owner_, {.name = "shared", .node_cnt = 3});
        add_version(tx, m.shared, 1, 0x1);
        add_version(tx, m.shared, 2, 0x4);
        add_version(tx, m.shared, 3, 0x2);
        m.scaled = add_unit(tx, owner_, {.name = "scaled", .node_cnt = 3, .cluster_cnt = 0, .scale = true});
        add_version(tx, m.scaled, 1, 0x1);
        m.tenth = add_unit(tx, owner_, {.name = "tenth", .node_cnt = 0, .cluster_cnt = 10});
        add_version(tx, m.tenth, 1, 0x1);
        m.both = add_unit(tx, owner_, {.name = "both", .node_cnt = 2, .cluster_cnt = 1, .scale = true});
        add_version(tx, m.both, 1, 0x1);
        // Only the four low bits of a version's tags take part: 0x10 selects nothing.
        m.tagged = add_unit(tx, owner_, {.name = "tagged"});
        add_version(tx, m.tagged, 1, 0x10);
        for (const auto* u : {&m.shared, &m.scaled, &m.tenth, &m.both, &m.tagged}) link(tx, *u, first);
        // `shared` is the only unit also in workload `second`. That makes alpha reach it twice
        // (through first and second) and beta once.
        link(tx, m.shared, second);
        // "second" is in two profiles: priority 7 first, then priority 2; the later description wins.
        add_profile(tx, "alpha", 0x5 | 0x10, 7, 0.1, 0.5, {first, second});
        add_profile(tx, "beta", 0x1, 2, 1.0, 1.0, {second});
        // A profile not assigned to this cluster and one with tag 0 contribute nothing.
        const auto idle = Profile::create(tx, "idle", std::nullopt, owner_.project.project_id);
        Workload2Profile::assign_workloads_to_profile(tx, idle.profile_uuid, {first.workload_uuid},
                                                      owner_.project.project_id);
        // Tag 0 shares no bit with any version, so `zero` selects nothing even though it is
        // assigned.
        add_profile(tx, "zero", 0, 1, 1.0, 1.0, {first});
        return m;
    });

    using Row = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::string>;
    // One tuple per manifest row: UUID, name, version, per-node count, per-cluster count and
    // description. A duplicate row stays visible.
    std::vector<Row> rows;
    for (const auto& u : units_of(json::array(), true)) {
        rows.emplace_back(u.at("unit_uuid").get<std::string>(), u.at("unit_name").get<std::string>(),
                          u.at("unit_version").get<std::uint64_t>(), u.at("per_node_cnt").get<std::uint64_t>(),
                          u.at("per_cluster_cnt").get<std::uint64_t>(), u.at("description").get<std::string>());
    }
    // Per unit in manifest order: by priority, then in the order the pairs were read. A version's description is
    // the one recorded last for it, whichever pair its row came from.
    std::vector<Row> expected = {
        // beta (priority 2, factors 1.0) before alpha (priority 7, node_scale 0.5 x 3 = 1.5 -> 2).
        {made.shared.unit_uuid, "shared", 1, 3, 0, "shared -> second -> beta"},
        {made.shared.unit_uuid, "shared", 1, 2, 0, "shared -> second -> beta"},
        {made.shared.unit_uuid, "shared", 2, 2, 0, "shared -> second -> alpha"},
        {made.shared.unit_uuid, "shared", 1, 2, 0, "shared -> second -> beta"},
        {made.shared.unit_uuid, "shared", 2, 2, 0, "shared -> second -> alpha"},
        // The scale flag makes both factors 1.0.
        {made.scaled.unit_uuid, "scaled", 1, 3, 0, "scaled -> first -> alpha"},
        // cluster_scale 0.1 x 10 is 1, not 2.
        {made.tenth.unit_uuid, "tenth", 1, 0, 1, "tenth -> first -> alpha"},
        // Both counts non-zero: per cluster wins.
        {made.both.unit_uuid, "both", 1, 0, 1, "both -> first -> alpha"},
    };
    // The manifest orders rows by unit UUID. A stable sort by UUID keeps the priority and read
    // order written above within each unit.
    std::ranges::stable_sort(expected, {}, [](const Row& r) { return std::get<0>(r); });
    EXPECT_EQ(rows, expected);
    // The per-cluster-wins rule for `both` is also logged, and the message names the unit.
    EXPECT_TRUE(server_->wait_for_stdout(
        "Unit " + made.both.unit_uuid + " has both per_node_cnt and per_cluster_cnt, setting per_node_cnt to zero",
        30s));
}

TEST_F(ManifestOverHttp, UnitsOfAnotherProjectNeverShow) {
    // The owner's workload ends up linked to one unit of its own project and one of the rival's.
    const std::string foreign_uuid = in_tx([&](db::Tx& tx) {
        const auto w = Workload::create(tx, "web", 1, "", owner_.project.project_id);
        const auto own = add_unit(tx, owner_, {.name = "own"});
        add_version(tx, own, 1, 1);
        link(tx, own, w);
        // Only a direct write can link another project's unit.
        const auto foreign = add_unit(tx, rival_, {.name = "foreign"});
        add_version(tx, foreign, 1, 1);
        link(tx, foreign, w);
        add_profile(tx, "prod", 1, 1, 1.0, 1.0, {w});
        return foreign.unit_uuid;
    });
    // Only `own` comes back, although both units reach the cluster through the same workload and
    // profile.
    const json units = units_of();
    ASSERT_EQ(units.size(), 1u) << units.dump();
    EXPECT_EQ(units[0].at("unit_name"), "own");

    auto client = HttpClient::plain(server_->port());
    const json workloads = call(client, "w_get_workloads", {{"_token", owner_.token}});
    ASSERT_EQ(workloads.at("workloads").size(), 1u) << workloads.dump();
    // Each listed unit is an array whose element 1 is the unit name. The foreign UUID must appear
    // nowhere in the reply.
    const json listed = workloads.at("workloads")[0].at("units");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0][1], "own");
    EXPECT_EQ(workloads.dump().find(foreign_uuid), std::string::npos);

    // The rival's node-less browser session cannot ask for a manifest at all.
    EXPECT_EQ(user_msg(call(client, "c_get_cluster_units", {{"_token", rival_.token}})), "Auth Error");
}

TEST_F(ManifestOverHttp, EmptyManifestStampsTheClusterAndAnswersTheReboot) {
    // Resetting the stamp to 0 makes any later value at or above `before` proof that this call
    // wrote it.
    in_tx([&](db::Tx& tx) { tx.exec("UPDATE clusters SET last_seen_tstamp=0 WHERE cluster_id=?", cluster_id_); });
    const std::int64_t before = now_unix();
    // A non-array `known_units` still gets a normal answer. With no units selected, the reply
    // holds just the status, the reboot flag and an empty list.
    json reply = manifest("not an array");
    EXPECT_EQ(reply, json({{"_status", "OK"}, {"should_reboot", false}, {"units", json::array()}}));
    EXPECT_GE(cluster_last_seen(), before);

    // After a reboot is marked due, the first manifest call reports it and the next one does not.
    // The reboot is handed out once and then cleared.
    in_tx([&](db::Tx& tx) { ClusterRebootSchedule::trigger_reboot_for_cluster(tx, cluster_id_, now_unix()); });
    EXPECT_EQ(manifest().value("should_reboot", false), true);
    EXPECT_EQ(manifest().value("should_reboot", true), false);
}

TEST_F(ManifestOverHttp, ParallelCallsHandADueRebootOutOnce) {
    in_tx([&](db::Tx& tx) { ClusterRebootSchedule::trigger_reboot_for_cluster(tx, cluster_id_, now_unix()); });
    constexpr int CALLS = 8;
    // Each thread connects first and then spins until all eight are connected, so the requests
    // reach the server together.
    std::atomic<int> ready = 0;
    std::atomic<int> rebooting = 0;
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS; ++i) {
        threads.emplace_back([&] {
            auto client = HttpClient::plain(server_->port());
            ++ready;
            while (ready < CALLS) std::this_thread::yield();
            // The body has no `known_units`, and every call must still be answered OK.
            const auto res = client.request(boost::beast::http::verb::post, "/c_get_cluster_units",
                                            json({{"_node", node_uuid_}, {"_cluster", cluster_uuid_}}).dump());
            const json reply = json::parse(res.body());
            if (reply.value("_status", "") == "OK") ++answered;
            if (reply.value("should_reboot", false)) ++rebooting;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, CALLS);
    // Exactly one of the simultaneous callers is told to reboot.
    EXPECT_EQ(rebooting, 1);
}

TEST_F(ManifestOverHttp, FailedManifestLeavesLastSeenAndTheRebootAlone) {
    in_tx([&](db::Tx& tx) {
        const auto w = Workload::create(tx, "web", 1, "", owner_.project.project_id);
        const auto unit = add_unit(tx, owner_, {.name = "app"});
        add_version(tx, unit, 1, 1);
        link(tx, unit, w);
        add_profile(tx, "prod", 1, 1, 1.0, 1.0, {w});
        // Both the stamp reset and the due reboot are committed before the manifest runs, so the
        // test can check that a failed call leaves both untouched.
        tx.exec("UPDATE clusters SET last_seen_tstamp=0 WHERE cluster_id=?", cluster_id_);
        ClusterRebootSchedule::trigger_reboot_for_cluster(tx, cluster_id_, now_unix());
    });
    // The port rules of a row cannot be read: the whole manifest fails.
    in_tx([&](db::Tx& tx) { tx.exec_drop("RENAME TABLE unit_version_ports TO unit_version_ports_away"); });
    // The whole request fails with this message, and the cluster's stamp stays at 0.
    EXPECT_EQ(user_msg(manifest()), "Failed to load port configuration");
    EXPECT_EQ(cluster_last_seen(), 0);
    // The table is renamed back, so the same setup now succeeds.
    in_tx([&](db::Tx& tx) { tx.exec_drop("RENAME TABLE unit_version_ports_away TO unit_version_ports"); });
    // The reboot stayed due for the next call.
    const json reply = manifest();
    EXPECT_EQ(reply.value("should_reboot", false), true) << reply.dump();
    EXPECT_EQ(reply.at("units").size(), 1u);
    EXPECT_GT(cluster_last_seen(), 0);
}

TEST_F(ManifestOverHttp, SlowManifestLogsItsReplyWithoutTheRegistryPassword) {
    in_tx([&](db::Tx& tx) {
        const auto w = Workload::create(tx, "web", 1, "", owner_.project.project_id);
        const auto unit = add_unit(tx, owner_, {.type = 2, .name = "box"});
        tx.exec(
            "INSERT INTO unit_version_containers (unit_version_id, image, mount_persistent, mount_shared, "
            "container_registry_id, provision_mode) VALUES (?, 'team/app:2', NULL, NULL, ?, 1)",
            add_version(tx, unit, 1, 1), registries_.active.container_registry_id);
        link(tx, unit, w);
        add_profile(tx, "prod", 1, 1, 1.0, 1.0, {w});
    });
    // Another transaction holds the cluster's row: the manifest's last-seen update waits for it, and it is let go
    // only once the request has been waiting for longer than a slow request takes.
    auto lease = test_pool()->acquire();
    db::Tx holder(*lease);
    holder.query_first("SELECT cluster_id FROM clusters WHERE cluster_id=? FOR UPDATE", cluster_id_);
    json reply;
    // Runs on its own thread because it cannot finish while `holder` holds the row.
    std::thread request([&] { reply = manifest(); });
    for (;;) {
        // Polls the processlist of this database until the server's last-seen UPDATE shows up. The
        // request has then reached the lock and is waiting on it.
        const auto waiting = in_tx([&](db::Tx& tx) {
            return tx.query_first(
                "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'UPDATE clusters SET "
                "last_seen_tstamp%' AND db = DATABASE()");
        });
        // An empty result or a null count is treated as 0, so polling continues.
        if (waiting && waiting->get_u64(0).value_or(0) > 0) break;
        std::this_thread::sleep_for(20ms);
    }
    // The 3.1 s wait starts only once the UPDATE is seen waiting, so the request's duration passes
    // the slow mark by that much, however quickly the poll caught it.
    std::this_thread::sleep_for(3100ms);
    // Rolling back releases the row lock, and the blocked UPDATE then completes.
    holder.rollback();
    request.join();
    ASSERT_EQ(reply.value("_status", ""), "OK") << reply.dump();
    // The client itself receives the real password. Only the logged copy is masked.
    EXPECT_EQ(reply.at("/units/0/details/registry_passwd"_json_pointer), "registry secret");

    // The slow-request log line is awaited before the whole stdout is read, so the masked reply is
    // already in it.
    ASSERT_TRUE(server_->wait_for_stdout("Returning json", 30s));
    const std::string out = server_->stdout_text();
    EXPECT_NE(out.find("\"registry_passwd\": \"***\""), std::string::npos) << out;
    EXPECT_EQ(out.find("registry secret"), std::string::npos);
}

}  // namespace
}  // namespace jix::testing
