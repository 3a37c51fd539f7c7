// Requests that race each other on two nodes of one Galera cluster, each node with a corvane of its own, as the
// management nodes of one installation serve them. Galera orders two nodes' transactions only by the rows they write:
// a check that decides a write must hold when its competitor runs on the other node. Every race keeps the invariant
// its check exists for; every request is answered as if the requests had come one after another, or with the
// server's "temporarily unavailable" text; and none waits out a statement bound.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/util/random.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/lock_waits.hpp"
#include "tests/support/loopback_galera.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::HasSubstr;

constexpr int REQUESTS = 20;
constexpr int ROUNDS = 3;
// A reply that takes longer than this has waited out a statement bound: the request stalled.
constexpr auto STALL = 10s;
constexpr const char* OK = "OK";
constexpr const char* FROZEN_PORTS = "This version is frozen; create a new version to modify port rules";
constexpr const char* FROZEN_ENV = "This version is frozen; create a new version to modify env variables";
constexpr const char* DATABASE = "jix";
// Rows of the table whose update keeps the appliers busy.
constexpr int LOAD_ROWS = 50000;

// One round of a race: the calls to fire at once (their ports are set when fired) and the check of their replies and
// of what is stored.
struct Round {
    std::vector<Call> calls;
    std::function<void(const std::vector<json>&)> check;
};

class RacesBetweenTwoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the nodes run as the mysql user";
        cluster_ = LoopbackGalera::start(std::filesystem::current_path());
        {
            auto conn = cluster_->connect(0, "");
            conn.exec_text(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", DATABASE));
            conn.exec_text("CREATE DATABASE applier_load");
        }
        {
            auto conn = cluster_->connect(0, DATABASE);
            db::Tx tx(conn);
            schema_upgrade::create_or_upgrade(tx);
            tenant_ = add_tenant(tx, "racer", passwd::sha256("racer-password"));
            registries_ = add_registries(tx, tenant_);
            tx.commit();
        }
        {
            auto conn = cluster_->connect(2, "applier_load");
            conn.exec_text("CREATE TABLE filler (id INT PRIMARY KEY, n INT NOT NULL, pad CHAR(200) NOT NULL)");
            conn.exec_text(
                fmt::format("INSERT INTO filler SELECT seq, 0, REPEAT('x', 200) FROM seq_1_to_{}", LOAD_ROWS));
        }
        for (int i = 0; i < LoopbackGalera::NODES; ++i)
            servers_.push_back(CorvaneProcess::start(cluster_->corvane_options(i, DATABASE)));
        client_.emplace(HttpClient::plain(servers_[0]->port()));
    }

    void TearDown() override {
        // A failed race keeps each corvane's log beside the nodes' files, which the cluster keeps then. Stopped
        // first, a server has written every line.
        if (!HasFailure() || !cluster_) return;
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            ::kill(servers_[i]->pid(), SIGTERM);
            servers_[i]->wait_exit(10s);
            write_file(cluster_->work_dir() / fmt::format("corvane-{}.log", i), servers_[i]->stdout_text());
        }
    }

    json as_tenant(json body) const {
        body["_token"] = tenant_.token;
        return body;
    }

    // A fresh container unit of the tenant, with its first version, made through node 0.
    std::string new_unit() { return create_unit(*client_, tenant_, 2, registries_.active.container_registry_uuid); }

    // The first column of every row of `sql` as text (a number made one with CONCAT), read on node 0 once it has
    // everything committed anywhere.
    template <class... A>
    std::vector<std::string> column(std::string_view sql, const A&... params) const {
        auto conn = cluster_->connect(0, DATABASE);
        db::Tx tx(conn);
        std::vector<std::string> values;
        for (const auto& row : tx.query(sql, params...)) values.push_back(row.get_string(0).value_or("NULL"));
        tx.commit();
        return values;
    }

    std::uint64_t newest_version_id(const std::string& unit_uuid) const {
        return std::stoull(column("SELECT CONCAT(MAX(v.unit_version_id)) FROM unit_versions v JOIN units u ON "
                                  "u.unit_id = v.unit_id WHERE u.unit_uuid = ?",
                                  unit_uuid)
                               .at(0));
    }

    // Fires the round's calls at once, alternately through node 0 and node 1, once both have applied what the round
    // set up and while the appliers of both are busy with a large write from node 2: each node then applies the
    // other's writes late, as under load.
    std::vector<json> fire(std::vector<Call> calls) {
        for (int i = 0; i < 2; ++i) cluster_->connect(i, DATABASE).exec_text("SELECT 1");
        cluster_->connect(2, "applier_load").exec_text("UPDATE filler SET n = n + 1");
        for (std::size_t i = 0; i < calls.size(); ++i) calls[i].port = servers_[i % 2]->port();
        return at_once(0, calls, STALL);
    }

    std::unique_ptr<LoopbackGalera> cluster_;
    std::vector<std::unique_ptr<CorvaneProcess>> servers_;
    std::optional<HttpClient> client_;
    Tenant tenant_;
    TenantRegistries registries_;
};

TEST_F(RacesBetweenTwoNodes, EveryCheckHoldsAcrossNodesAndEveryRequestIsAnswered) {
    struct Race {
        const char* what;
        std::function<Round()> round;
    };
    const Race races[] = {
        {"clusters of one project renamed to one name: one gets it, the others are told it exists",
         [&] {
             const std::string name = "shared-" + random::uuid_v4().substr(0, 8);
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 const auto created = call(*client_, "w_create_cluster",
                                           as_tenant({{"cluster_name", fmt::format("edge-{}", random::uuid_v4())},
                                                      {"cluster_descr", "racing"},
                                                      {"node_cnt", 1},
                                                      {"cluster_tz", "UTC"}}));
                 round.calls.push_back(
                     {"w_update_cluster", as_tenant({{"cluster_uuid", created.value("cluster_uuid", "")},
                                                     {"cluster_name", name},
                                                     {"cluster_descr", "racing"},
                                                     {"cluster_tz", "UTC"}})});
             }
             const auto project_id = tenant_.project.project_id;
             round.check = [this, name, project_id](const std::vector<json>& replies) {
                 const auto got = outcomes(replies);
                 EXPECT_THAT(got, Each(AnyOf(OK, "Cluster name already exists", UNAVAILABLE)));
                 EXPECT_EQ(std::ranges::count(got, OK), 1) << json(got).dump();
                 EXPECT_THAT(column("SELECT CONCAT(COUNT(*)) FROM clusters WHERE cluster_name = ? AND project_id = ?",
                                    name, project_id),
                             ::testing::ElementsAre("1"));
             };
             return round;
         }},
        {"port rules of one version on one external port: one is stored, the others get the port conflict",
         [&] {
             const auto unit = new_unit();
             const auto version_id = newest_version_id(unit);
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 round.calls.push_back({"w_add_unit_port", as_tenant({{"unit_uuid", unit},
                                                                      {"internal_port", 1000 + i},
                                                                      {"protocol", "TCP"},
                                                                      {"external_base_port", 20000},
                                                                      {"stride", 1}})});
             }
             round.check = [this, version_id](const std::vector<json>& replies) {
                 const auto got = outcomes(replies);
                 EXPECT_EQ(std::ranges::count(got, OK), 1) << json(got).dump();
                 for (const auto& text : got) {
                     if (text != OK && text != UNAVAILABLE) {
                         EXPECT_THAT(text, HasSubstr("\"code\":\"EXTERNAL_PORT_CONFLICT\""));
                     }
                 }
                 EXPECT_THAT(
                     column("SELECT CONCAT(COUNT(*)) FROM unit_version_ports WHERE unit_version_id = ?", version_id),
                     ::testing::ElementsAre("1"));
             };
             return round;
         }},
        {"new versions of one unit: each answered with a number of its own",
         [&] {
             const auto unit = new_unit();
             Round round;
             for (int i = 0; i < REQUESTS; ++i)
                 round.calls.push_back({"w_create_unit_new_version", as_tenant({{"unit_uuid", unit}})});
             round.check = [this, unit](const std::vector<json>& replies) {
                 const auto got = outcomes(replies);
                 EXPECT_THAT(got, Each(AnyOf(OK, UNAVAILABLE)));
                 std::multiset<int> numbers;
                 for (const auto& reply : replies)
                     if (outcome(reply) == OK) numbers.insert(reply.value("version", 0));
                 EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), numbers.size())
                     << json(numbers).dump();
                 // The first version and one per OK, nothing more.
                 EXPECT_THAT(column("SELECT CONCAT(COUNT(*)) FROM unit_versions v JOIN units u ON u.unit_id = "
                                    "v.unit_id WHERE u.unit_uuid = ?",
                                    unit),
                             ::testing::ElementsAre(std::to_string(numbers.size() + 1)));
             };
             return round;
         }},
        {"web access of one unit replaced by every request: one request's whole setting stays",
         [&] {
             const auto unit = new_unit();
             Round round;
             for (int i = 0; i < REQUESTS; ++i) {
                 round.calls.push_back({"w_set_web_access", as_tenant({{"unit_uuid", unit},
                                                                       {"hostname", fmt::format("h{}.example.com", i)},
                                                                       {"node_balancing", true},
                                                                       {"allow_http", true},
                                                                       {"internal_port", 8000 + i}})});
             }
             round.check = [this, unit](const std::vector<json>& replies) {
                 const auto got = outcomes(replies);
                 EXPECT_THAT(got, Each(AnyOf(OK, UNAVAILABLE)));
                 std::set<std::string> answered;
                 for (std::size_t i = 0; i < got.size(); ++i)
                     if (got[i] == OK) answered.insert(fmt::format("h{}.example.com|{}", i, 8000 + i));
                 const auto stored = column(
                     "SELECT CONCAT_WS('|', w.hostname, w.internal_port) FROM unit_web_access w "
                     "JOIN units u ON u.unit_id = w.unit_id WHERE u.unit_uuid = ?",
                     unit);
                 ASSERT_EQ(stored.size(), 1u) << json(stored).dump();
                 EXPECT_TRUE(answered.contains(stored.front())) << stored.front();
             };
             return round;
         }},
    };

    for (const auto& race : races) {
        for (int r = 0; r < ROUNDS; ++r) {
            SCOPED_TRACE(fmt::format("{}, round {}", race.what, r));
            auto round = race.round();
            round.check(fire(std::move(round.calls)));
        }
    }
}

// A node that applies the others' writes late still refuses writes into a version that another node has frozen.
// Node 0 runs a large write, which keeps node 1's applier busy after node 0 has committed it, then freezes the
// version; node 1 applies the freeze only after that large write. The writes sent to node 1 meanwhile read the version
// as not frozen: each of them must still meet the freeze and be refused, and none may land in the frozen version.
TEST_F(RacesBetweenTwoNodes, WritesOnANodeThatHasNotAppliedAFreezeYetAreRefused) {
    int held = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        SCOPED_TRACE(fmt::format("round {}", r));
        const auto unit = new_unit();
        const auto version_id = newest_version_id(unit);
        std::vector<Call> calls;
        for (int i = 0; i < REQUESTS; ++i) {
            calls.push_back(
                i % 2 == 0 ? Call{"w_add_unit_port", as_tenant({{"unit_uuid", unit},
                                                                {"internal_port", 1000 + i},
                                                                {"protocol", "TCP"},
                                                                {"external_base_port", 20000 + 10 * i},
                                                                {"stride", 1}})}
                           : Call{"w_set_env_variables",
                                  as_tenant({{"unit_uuid", unit},
                                             {"variables", {{{"name", fmt::format("RACE{}", i)}, {"value", "x"}}}}})});
            calls.back().port = servers_[1]->port();
        }

        for (int i = 0; i < 2; ++i) cluster_->connect(i, DATABASE).exec_text("SELECT 1");
        cluster_->connect(0, "applier_load").exec_text("UPDATE filler SET n = n + 1");
        EXPECT_EQ(outcome(call(*client_, "w_update_unit_version_tags",
                               as_tenant({{"unit_uuid", unit}, {"version_tags", 1}}))),
                  OK);
        {
            // Node 1, read without waiting for what it has still to apply: is the version frozen there yet?
            auto conn = cluster_->connect(1, DATABASE);
            conn.exec_text("SET SESSION wsrep_sync_wait = 0");
            db::Tx tx(conn);
            const auto row =
                tx.query_first("SELECT version_tags & 1 FROM unit_versions WHERE unit_version_id = ?", version_id);
            held += row && row->get_u64(0) == 0;
            tx.commit();
        }
        const auto got = outcomes(at_once(0, calls, STALL));
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_THAT(got[i], AnyOf(i % 2 == 0 ? FROZEN_PORTS : FROZEN_ENV, UNAVAILABLE)) << i;
        EXPECT_THAT(column("SELECT CONCAT(COUNT(*)) FROM unit_version_ports WHERE unit_version_id = ?", version_id),
                    ::testing::ElementsAre("0"));
        EXPECT_THAT(column("SELECT CONCAT(COUNT(*)) FROM unit_env_variables WHERE unit_version_id = ? AND "
                           "variable_name LIKE 'RACE%'",
                           version_id),
                    ::testing::ElementsAre("0"));
    }
    EXPECT_GT(held, 0) << "node 1 had applied the freeze before the writes came in every round: nothing was tried";
}

// A node that applies the others' writes late still counts a storage flag that another node has switched off before
// it switches VelmorFS on. Node 0 runs a large write, which keeps node 1's applier busy, then switches off the flag of
// one of the cluster's four storage servers; the switches sent to node 1 meanwhile count four storage servers there.
// Only the cluster's lock row, which both take, makes them meet the change: each must be refused, and VelmorFS must
// stay off.
TEST_F(RacesBetweenTwoNodes, VelmorFsSwitchOnANodeThatHasNotAppliedAStorageFlagChangeYetIsRefused) {
    constexpr const char* TOO_FEW = "VelmorFS requires at least 4 nodes with storage server enabled";
    const auto created = call(*client_, "w_create_cluster",
                              as_tenant({{"cluster_name", fmt::format("storage-{}", random::uuid_v4().substr(0, 8))},
                                         {"cluster_descr", "racing"},
                                         {"node_cnt", 4},
                                         {"cluster_tz", "UTC"}}));
    const std::string cluster = created.value("cluster_uuid", "");
    const auto nodes = column(
        "SELECT n.node_uuid FROM nodes n JOIN clusters c ON c.cluster_id = n.cluster_id WHERE c.cluster_uuid = ? "
        "ORDER BY n.node_id",
        cluster);
    ASSERT_EQ(nodes.size(), 4u);
    const auto set_storage = [&](const std::string& node, bool enable) {
        return outcome(
            call(*client_, "w_set_node_storage_server", as_tenant({{"node_uuid", node}, {"enable", enable}})));
    };
    for (const auto& node : nodes) ASSERT_EQ(set_storage(node, true), OK);

    int held = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        SCOPED_TRACE(fmt::format("round {}", r));
        const auto& node = nodes[static_cast<std::size_t>(r) % nodes.size()];
        std::vector<Call> calls;
        for (int i = 0; i < REQUESTS / 4; ++i) {
            calls.push_back({"w_set_velmorfs_config", as_tenant({{"cluster_uuid", cluster}, {"enable", true}})});
            calls.back().port = servers_[1]->port();
        }

        for (int i = 0; i < 2; ++i) cluster_->connect(i, DATABASE).exec_text("SELECT 1");
        cluster_->connect(0, "applier_load").exec_text("UPDATE filler SET n = n + 1");
        EXPECT_EQ(set_storage(node, false), OK);
        {
            // Node 1, read without waiting for what it has still to apply: does it count four storage servers yet?
            auto conn = cluster_->connect(1, DATABASE);
            conn.exec_text("SET SESSION wsrep_sync_wait = 0");
            db::Tx tx(conn);
            const auto row = tx.query_first(
                "SELECT COUNT(*) FROM nodes n JOIN clusters c ON c.cluster_id = n.cluster_id WHERE c.cluster_uuid = ? "
                "AND n.is_storage_server = 1",
                cluster);
            held += row && row->get_u64(0) == 4;
            tx.commit();
        }
        const auto got = outcomes(at_once(0, calls, STALL));
        EXPECT_THAT(got, Each(AnyOf(TOO_FEW, UNAVAILABLE)));
        EXPECT_THAT(column("SELECT CONCAT(velmorfs_config) FROM clusters WHERE cluster_uuid = ?", cluster),
                    ::testing::ElementsAre("0"));
        // The next round starts from four storage servers again, and VelmorFS off whatever this one did.
        ASSERT_EQ(set_storage(node, true), OK);
        ASSERT_EQ(
            outcome(call(*client_, "w_set_velmorfs_config", as_tenant({{"cluster_uuid", cluster}, {"enable", false}}))),
            OK);
    }
    EXPECT_GT(held, 0) << "node 1 had applied the change before the switches came in every round: nothing was tried";
}

// Identical assignments sent at once through two nodes (a double click, a client that tries again through the other
// node) while another transaction on each node holds the workload's row, as a change of the workload in flight does:
// each request's insert waits in its foreign key check, right after its delete, until every request has come that
// far or waits before its delete. Every request is answered OK (or busy, counted), and one link stays.
TEST_F(RacesBetweenTwoNodes, IdenticalAssignmentsThroughTwoNodesLeaveOneLink) {
    constexpr int ASSIGNMENTS = 8;
    constexpr int ASSIGNMENT_ROUNDS = 20;
    const auto created = [&](const char* method, const json& body, const char* key) {
        const json reply = call(*client_, method, as_tenant(body));
        EXPECT_EQ(outcome(reply), OK) << method;
        return reply.value(key, "");
    };
    const std::string profile =
        created("w_create_profile", {{"profile_name", "racing"}, {"profile_descr", ""}}, "profile_uuid");
    const std::string workload =
        created("w_create_workload", {{"name", "racing"}, {"descr", ""}, {"workload_type", 0}}, "workload_uuid");
    const std::string unit = create_unit(*client_, tenant_, 1);
    const auto workload_id =
        std::stoull(column("SELECT CONCAT(workload_id) FROM workloads WHERE workload_uuid = ?", workload).at(0));
    struct Case {
        const char* what;
        Call call;
        const char* links;  // the workload's links of this kind
    };
    const Case cases[] = {
        {"workload to profile",
         {"w_assign_workload_to_profile", as_tenant({{"workload_uuids", {workload}}, {"profile_uuid", profile}})},
         "SELECT CONCAT(COUNT(*)) FROM workloads2profiles WHERE workload_id = ?"},
        {"unit to workload",
         {"w_assign_unit", as_tenant({{"unit_uuids", {unit}}, {"workload_uuid", workload}})},
         "SELECT CONCAT(COUNT(*)) FROM units2workloads WHERE workload_id = ?"},
    };
    int busy = 0;
    for (const auto& c : cases) {
        for (int r = 0; r < ASSIGNMENT_ROUNDS; ++r) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.what, r));
            {
                auto conn = cluster_->connect(0, DATABASE);
                db::Tx tx(conn);
                tx.exec("DELETE FROM workloads2profiles WHERE workload_id = ?", workload_id);
                tx.exec("DELETE FROM units2workloads WHERE workload_id = ?", workload_id);
                tx.commit();
            }
            std::vector<Call> calls(ASSIGNMENTS, c.call);
            for (std::size_t i = 0; i < calls.size(); ++i) calls[i].port = servers_[i % 2]->port();
            // Each node's holder reads once that node has applied the reset (a session waits for that first).
            std::vector<db::Connection> connections;
            connections.reserve(4);
            for (int node = 0; node < 4; ++node) connections.push_back(cluster_->connect(node % 2, DATABASE));
            std::optional<db::Tx> holds[2];
            for (int node = 0; node < 2; ++node) {
                holds[node].emplace(connections[static_cast<std::size_t>(node)]);
                holds[node]->query_first("SELECT workload_id FROM workloads WHERE workload_id = ? FOR UPDATE",
                                         workload_id);
            }
            std::vector<json> replies;
            std::thread requests([&] { replies = at_once(0, calls, STALL); });
            for (int node = 0; node < 2; ++node) {
                EXPECT_TRUE(await_lock_waits(connections[static_cast<std::size_t>(2 + node)], ASSIGNMENTS / 2,
                                             std::chrono::seconds(20)));
            }
            for (auto& hold : holds) {
                try {
                    hold->commit();
                } catch (const std::exception&) {
                    // Aborted by a write of the other node that needed the row: it holds nothing either way.
                }
            }
            requests.join();
            const auto got = outcomes(replies);
            EXPECT_THAT(got, Each(AnyOf(OK, UNAVAILABLE)));
            busy += static_cast<int>(std::ranges::count(got, UNAVAILABLE));
            EXPECT_THAT(column(c.links, workload_id), ::testing::ElementsAre("1"));
            if (HasFailure()) break;  // one failing round says it; the next case still runs
        }
    }
    fmt::print("identical assignments through two nodes: {} of {} answered busy\n", busy,
               2 * ASSIGNMENT_ROUNDS * ASSIGNMENTS);
}

}  // namespace
}  // namespace jix::testing
