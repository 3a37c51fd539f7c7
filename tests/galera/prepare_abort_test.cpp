// A transaction that the cluster aborts while its server answers a prepare. The server sends the prepare's answer as
// it prepares, and looks whether another node's write aborted the session's transaction only after: it then rolls the
// transaction back, with no error in any answer. A client that went on would run its next statements in a new
// transaction, without the lock row taken before the prepare, and commit them, as if the check made under that lock
// row still held. Here the server is held in the middle of such an answer (a statement whose answer is larger than
// every buffer between the two, through a relay that stops reading) while node 0 writes the lock row, so that the
// abort meets the prepare every time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "jixshared/db/client.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "tests/support/holding_relay.hpp"
#include "tests/support/loopback_galera.hpp"
#include "tests/support/test_helpers.hpp"

namespace jix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* ABORT_TEST_DB = "jix";
constexpr std::uint64_t LOCKED_UNIT = 1;

// A connection to node `node` whose reads do not wait for the node to apply what the others committed: here the
// node's applier waits for the client's transaction, which the relay holds.
db::Connection observer(const LoopbackGalera& cluster, int node) {
    auto conn = cluster.connect(node, "");
    conn.exec_text("SET SESSION wsrep_sync_wait = 0");
    return conn;
}

// Node `node`'s count of local transactions aborted for a replicated write.
std::uint64_t bf_aborts(const LoopbackGalera& cluster, int node) {
    auto conn = observer(cluster, node);
    db::Tx tx(conn);
    const auto row = tx.query_first(
        "SELECT CAST(VARIABLE_VALUE AS UNSIGNED) FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
        "'WSREP_LOCAL_BF_ABORTS'");
    tx.commit();
    return row ? row->get_u64(0).value_or(0) : 0;
}

// What session `id` of node `node` does now, as the process list names it ("Prepare", "Sleep").
std::string command_of(const LoopbackGalera& cluster, int node, std::uint64_t id) {
    auto conn = observer(cluster, node);
    db::Tx tx(conn);
    const auto row = tx.query_first("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = ?", id);
    tx.commit();
    return row ? row->get_string(0).value_or("") : "";
}

// A statement whose prepared answer (one column definition per selected value, each with a long name) runs to some
// 8 MiB: more than the server's send buffer (4 MiB at most) and the relay's receive buffer hold.
std::string wide_select() {
    const std::string name(200, 'c');
    std::string sql = "SELECT 0 AS c";
    for (int i = 1; i < 35000; ++i) sql += fmt::format(", {} AS {}{}", i, name, i);
    return sql;
}

TEST(AbortWhilePreparing, IsAConflictAndNothingAfterTheLockRowCommits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the nodes run as the mysql user";
    auto cluster = LoopbackGalera::start(std::filesystem::current_path());
    {
        auto conn = cluster->connect(0, "");
        conn.exec_text(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", ABORT_TEST_DB));
    }
    {
        auto conn = cluster->connect(0, ABORT_TEST_DB);
        db::Tx tx(conn);
        schema_upgrade::create_or_upgrade(tx);
        tx.commit();
        conn.exec_text("CREATE TABLE written (id INT AUTO_INCREMENT PRIMARY KEY, note VARCHAR(20) NOT NULL)");
    }
    // Node 1 has applied the set-up before the client's first statement.
    cluster->connect(1, ABORT_TEST_DB).exec_text("SELECT 1 FROM written");

    // The client of node 1, as the server's pool opens it, through the relay.
    HoldingRelay relay(cluster->address(1), 3306);
    db::ConnectOptions options;
    options.host = "127.0.0.1";
    options.port = relay.port();
    options.user = LoopbackGalera::USER;
    options.password = LoopbackGalera::PASSWORD;
    options.database = ABORT_TEST_DB;
    auto conn = db::Connection::connect(options, db::SessionLimits{.statement_timeout = 60s});
    conn.open_transactions_implicitly();
    const auto aborts_before = bf_aborts(*cluster, 1);

    const auto id = conn.connection_id();
    db::Tx tx(conn);
    db::lock_row(tx, db::LockKind::unit, LOCKED_UNIT);
    relay.hold();
    std::optional<db::DbError> failure;
    const auto until_conflict = [&](const std::function<void()>& step) {
        if (failure) return;
        try {
            step();
        } catch (const db::DbError& e) {
            failure = e;
        }
    };
    std::jthread client([&] {
        until_conflict([&] { tx.query(wide_select()); });
        until_conflict([&] { tx.exec("INSERT INTO written (note) VALUES ('after the lock')"); });
        until_conflict([&] { tx.commit(); });
    });
    // However the steps below end, the client gets its answers, and its thread ends before the test does.
    struct PassOnExit {
        HoldingRelay& relay;
        ~PassOnExit() { relay.pass(); }
    } pass_on_exit{relay};
    // The answer has begun, and stops where the buffers are full: the server is still answering the prepare.
    const bool answering = wait_until(30s, [&] { return relay.unread() > 0; }) &&
                           wait_until(2s, [&] { return command_of(*cluster, 1, id) == "Prepare"; });
    if (answering) {
        // Node 0 writes the lock row; node 1's applier needs it and aborts the client's transaction.
        auto other = cluster->connect(0, ABORT_TEST_DB);
        db::Tx write(other);
        db::lock_row(write, db::LockKind::unit, LOCKED_UNIT);
        write.commit();
        EXPECT_TRUE(wait_until(30s, [&] { return bf_aborts(*cluster, 1) > aborts_before; }))
            << "node 1 did not abort the client's transaction";
    }
    relay.pass();
    client.join();
    ASSERT_TRUE(answering) << "node 1 was not held in the middle of the prepare's answer";

    ASSERT_TRUE(failure.has_value()) << "the statements after the aborted prepare committed";
    EXPECT_EQ(failure->code(), 1213u) << failure->what();
    EXPECT_TRUE(tx.conflicted());
    auto reader = cluster->connect(0, ABORT_TEST_DB);
    db::Tx check(reader);
    EXPECT_EQ(check.query_first("SELECT COUNT(*) FROM written")->get_u64(0), 0u);
    EXPECT_EQ(check
                  .query_first("SELECT writes FROM lock_rows WHERE lock_kind = ? AND lock_id = ?",
                               static_cast<std::uint32_t>(db::LockKind::unit), LOCKED_UNIT)
                  ->get_u64(0),
              1u)
        << "only node 0's write of the lock row committed";
    check.commit();
}

}  // namespace
}  // namespace jix::testing
