// Writes through all three nodes of one Galera cluster at once, each node's corvane writing units of its own, as the
// management nodes of one installation serve them. A replicated write that waited for a lock Galera cannot see (a
// gap or shared lock of a transaction that has passed certification and waits to commit after it) would hold the
// node's commits back, and through flow control the whole cluster's, until a statement bound ended the holder: every
// request would then wait tens of seconds. Here every request is answered within seconds, the nodes report no
// applier waiting long for a lock, and they agree on every row at the end. bench/galera_load runs the same load for
// minutes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jixshared/auth/passwd.hpp"
#include "jixshared/db/client.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "jixshared/util/random.hpp"
#include "tests/e2e/api/tenant_fixture.hpp"
#include "tests/support/corvane_process.hpp"
#include "tests/support/loopback_galera.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* LOAD_DATABASE = "jix";
// Per node: its units, each written by a client of its own through the node's corvane.
constexpr int UNITS_PER_NODE = 8;
constexpr auto LOAD_TIME = 45s;
// A reply slower than this waited for something that should not have held it.
constexpr auto SLOW = 5s;
// A request with no reply after this has none.
constexpr auto NO_REPLY = 40s;
constexpr const char* ANSWERED = "OK";
constexpr const char* APPLIER_WAITING_LONG = "BF lock wait long";

// What the clients saw.
struct Tally {
    std::mutex mutex;
    long calls = 0;
    long busy = 0;
    std::vector<std::string> slow;      // method, latency and outcome of each reply that took SLOW or more
    std::vector<std::string> failures;  // replies other than OK and busy, and calls without a reply
};

// The lines of `log` from byte `from` on that report an applier waiting long for a lock.
std::vector<std::string> applier_waits(const std::filesystem::path& log, std::streamoff from) {
    std::ifstream in(log);
    in.seekg(from);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (line.find(APPLIER_WAITING_LONG) != std::string::npos) found.push_back(line);
    return found;
}

class WriteLoadOnThreeNodes : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the nodes run as the mysql user";
        cluster_ = LoopbackGalera::start(std::filesystem::current_path());
        cluster_->connect(0, "").exec_text(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", LOAD_DATABASE));
        {
            auto conn = cluster_->connect(0, LOAD_DATABASE);
            db::Tx tx(conn);
            schema_upgrade::create_or_upgrade(tx);
            tenant_ = add_tenant(tx, "loader", passwd::sha256("loader-password"));
            tx.commit();
        }
        for (int i = 0; i < LoopbackGalera::NODES; ++i)
            servers_.push_back(CorvaneProcess::start(cluster_->corvane_options(i, LOAD_DATABASE)));
    }

    // Node `node`'s clients, until `until`: each writes its own unit, half the calls a new version (which copies the
    // newest version's variables), half two variables of the newest version.
    void drive(int node, const std::vector<std::string>& units, Clock::time_point until, Tally& tally) {
        std::vector<std::thread> clients;
        for (const auto& unit : units) {
            clients.emplace_back([&, unit] {
                std::optional<HttpClient> client;
                for (long n = 0; Clock::now() < until; ++n) {
                    const bool new_version = n % 2 == 0;
                    const std::string method = new_version ? "w_create_unit_new_version" : "w_set_env_variables";
                    json body = {{"_token", tenant_.token}, {"unit_uuid", unit}};
                    if (!new_version) {
                        body["variables"] = {{{"name", "FIRST"}, {"value", std::to_string(n)}},
                                             {{"name", "SECOND"}, {"value", random::uuid_v4()}}};
                    }
                    const auto started = Clock::now();
                    std::string got;
                    try {
                        if (!client) client.emplace(HttpClient::plain(servers_[node]->port(), NO_REPLY));
                        const auto reply =
                            client->request(boost::beast::http::verb::post, "/" + method, body.dump(),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(NO_REPLY));
                        got = reply.result_int() == 200 ? outcome(json::parse(reply.body(), nullptr, false))
                                                        : fmt::format("HTTP {}", reply.result_int());
                    } catch (const std::exception& e) {
                        client.reset();
                        got = fmt::format("no reply: {}", e.what());
                    }
                    const auto took = Clock::now() - started;
                    std::lock_guard lock(tally.mutex);
                    ++tally.calls;
                    tally.busy += got == UNAVAILABLE;
                    if (took >= SLOW) {
                        tally.slow.push_back(
                            fmt::format("node {} {} {} ms: {}", node, method,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), got));
                    }
                    if (got != ANSWERED && got != UNAVAILABLE)
                        tally.failures.push_back(fmt::format("{}: {}", method, got));
                }
            });
        }
        for (auto& client : clients) client.join();
    }

    // Per node, the number and a checksum of the rows of each table the load writes, read once the node has applied
    // everything committed anywhere.
    std::string rows_on(int node) const {
        auto conn = cluster_->connect(node, LOAD_DATABASE);
        db::Tx tx(conn);
        std::string summary;
        for (const auto& [table, columns] : std::vector<std::pair<std::string, std::string>>{
                 {"units", "unit_id, unit_uuid"},
                 {"unit_versions", "unit_version_id, unit_id, version, version_tags, frozen"},
                 {"unit_env_variables", "unit_version_id, variable_name, variable_value"},
                 {"lock_rows", "lock_kind, lock_id, writes"}}) {
            // Table and column names are this test's own constants.
            const auto row = tx.query_first(
                fmt::format("SELECT CONCAT(COUNT(*), ':', COALESCE(BIT_XOR(CRC32(CONCAT_WS('|', {}))), 0)) FROM {}",
                            columns, table));
            summary += fmt::format("{} {}\n", table, row->get_string(0).value_or("?"));
        }
        tx.commit();
        return summary;
    }

    std::unique_ptr<LoopbackGalera> cluster_;
    std::vector<std::unique_ptr<CorvaneProcess>> servers_;
    Tenant tenant_;
};

TEST_F(WriteLoadOnThreeNodes, EveryRequestIsAnsweredWithinSecondsAndTheNodesAgree) {
    std::vector<std::vector<std::string>> units(LoopbackGalera::NODES);
    for (int node = 0; node < LoopbackGalera::NODES; ++node) {
        // A read that waits until the node has applied the tenant, so that its corvane knows the session.
        cluster_->connect(node, LOAD_DATABASE).exec_text("SELECT 1");
        auto client = HttpClient::plain(servers_[node]->port());
        for (int u = 0; u < UNITS_PER_NODE; ++u) units[node].push_back(create_unit(client, tenant_, 1));
    }
    std::vector<std::streamoff> log_start;
    for (int node = 0; node < LoopbackGalera::NODES; ++node)
        log_start.push_back(static_cast<std::streamoff>(std::filesystem::file_size(cluster_->error_log(node))));

    Tally tally;
    const auto until = Clock::now() + LOAD_TIME;
    std::vector<std::thread> nodes;
    for (int node = 0; node < LoopbackGalera::NODES; ++node)
        nodes.emplace_back([&, node] { drive(node, units[node], until, tally); });
    for (auto& node : nodes) node.join();

    EXPECT_GT(tally.calls, 0);
    EXPECT_TRUE(tally.slow.empty()) << tally.slow.size() << " replies took " << SLOW.count() << " s or more:\n"
                                    << fmt::format("{}", fmt::join(tally.slow, "\n"));
    EXPECT_TRUE(tally.failures.empty()) << fmt::format("{}", fmt::join(tally.failures, "\n"));
    // Each node writes only its own units: nothing of one node's meets another's.
    EXPECT_LE(tally.busy * 1000, tally.calls) << tally.busy << " of " << tally.calls << " calls were answered busy";
    for (int node = 0; node < LoopbackGalera::NODES; ++node) {
        const auto waits = applier_waits(cluster_->error_log(node), log_start[node]);
        EXPECT_TRUE(waits.empty()) << "node " << node << ":\n" << fmt::format("{}", fmt::join(waits, "\n"));
    }
    const auto first = rows_on(0);
    for (int node = 1; node < LoopbackGalera::NODES; ++node) EXPECT_EQ(rows_on(node), first) << "node " << node;
}

}  // namespace
}  // namespace jix::testing
