// The database client against a real server: values in both directions, errors, transactions and the pool.
#include "jixshared/db/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jixshared/db/pool.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/holding_relay.hpp"

namespace {

using jix::db::Blob;
using jix::db::Connection;
using jix::db::DbError;
using jix::db::Pool;
using jix::db::PoolOptions;
using jix::db::Tx;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Connection connect() {
    return Connection::connect(jix::testing::test_db_options());
}

// Every byte value, zero bytes included, repeated up to `size`.
std::string binary_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return bytes;
}

TEST(DbClient, EveryKindOfValueRoundTrips) {
    auto conn = connect();
    conn.exec_text(
        "CREATE TABLE kinds (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT NULL, u BIGINT UNSIGNED NULL, "
        "d DOUBLE NULL, t TEXT NULL, b LONGBLOB NULL, f TINYINT(1) NULL, s SMALLINT UNSIGNED NULL)");
    const std::string text = "Grüße, 世界 🚀 'quoted' \"and\" back\\slash";
    const std::string big = binary_bytes(3 * 1024 * 1024 + 17);
    const std::optional<std::int64_t> no_int;

    Tx tx(conn);
    tx.exec("INSERT INTO kinds (i, u, d, t, b, f, s) VALUES (?, ?, ?, ?, ?, ?, ?)",
            std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), -1.25e-300, text,
            Blob(big), true, 65535u);
    const auto full_id = tx.last_insert_id();
    tx.exec("INSERT INTO kinds (i, u, d, t, b, f, s) VALUES (?, ?, ?, ?, ?, ?, ?)", no_int, nullptr, std::nullopt,
            std::optional<std::string>(), static_cast<const char*>(nullptr), std::optional<bool>(), no_int);
    const auto null_id = tx.last_insert_id();
    tx.exec("INSERT INTO kinds (i, u, d, t, b, f, s) VALUES (?, ?, ?, ?, ?, ?, ?)", -1, 0u, 0.0, "", Blob(), false,
            std::optional<int>(7));
    const auto empty_id = tx.last_insert_id();
    tx.commit();

    Tx read(conn);
    const std::string select = "SELECT i, u, d, t, b, f, s FROM kinds WHERE id = ?";
    const auto full = read.query_first(select, full_id);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->get_i64(0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(full->get_u64(1), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(full->get_f64(2), -1.25e-300);
    EXPECT_EQ(full->get_string(3), text);
    const auto blob = full->get_string(4);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), big.size());
    EXPECT_TRUE(*blob == big);  // not EXPECT_EQ: a mismatch would print 3 MiB
    EXPECT_EQ(full->get_bool(5), true);
    EXPECT_EQ(full->get_u64(6), 65535u);

    const auto nulls = read.query_first(select, null_id);
    ASSERT_TRUE(nulls);
    for (std::size_t column = 0; column < nulls->size(); ++column) {
        EXPECT_TRUE(nulls->is_null(column)) << column;
        EXPECT_EQ(nulls->get_i64(column), std::nullopt) << column;
        EXPECT_EQ(nulls->get_string(column), std::nullopt) << column;
    }

    const auto empty = read.query_first(select, empty_id);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->get_i64(0), -1);
    EXPECT_EQ(empty->get_u64(1), 0u);
    EXPECT_EQ(empty->get_string(3), "");  // empty, not NULL
    EXPECT_EQ(empty->get_string(4), "");
    EXPECT_EQ(empty->get_bool(5), false);
    EXPECT_EQ(empty->get_i64(6), 7);

    // Computed columns: a DECIMAL keeps its exact text, a DATETIME comes as the server writes it.
    const auto computed = read.query_first(
        "SELECT SUM(i), CAST(12.50 AS DECIMAL(10,2)), CAST('2024-01-31 12:00:00' AS DATETIME), ? + 1 FROM kinds "
        "WHERE id = ?",
        41, empty_id);
    ASSERT_TRUE(computed);
    EXPECT_EQ(computed->get_i64(0), -1);
    EXPECT_EQ(computed->get_string(1), "12.50");
    EXPECT_EQ(computed->get_f64(1), 12.5);
    EXPECT_EQ(computed->get_string(2), "2024-01-31 12:00:00");
    EXPECT_EQ(computed->get_i64(3), 42);
}

TEST(DbClient, FloatColumnsReadAsTheShortestDecimalOfTheStoredFloat) {
    auto conn = connect();
    conn.exec_text("CREATE TABLE singles (id BIGINT AUTO_INCREMENT PRIMARY KEY, f FLOAT NULL)");
    // The double that each stored single-precision value names: its shortest decimal form, not its binary
    // widening (0.1f widens to 0.100000001490116...).
    const std::vector<std::pair<double, double>> cases = {
        {0.1, 0.1}, {0.3, 0.3}, {-1.0, -1.0}, {1.5, 1.5}, {0.0, 0.0}, {123456789.0, 123456792.0}, {2.0 / 3, 0.6666667},
    };
    Tx tx(conn);
    for (const auto& [stored, read] : cases) {
        tx.exec("INSERT INTO singles (f) VALUES (?)", stored);
        const auto row = tx.query_first("SELECT f FROM singles WHERE id = ?", tx.last_insert_id());
        EXPECT_EQ(row->get_f64(0), read) << stored;
    }
    tx.exec("INSERT INTO singles (f) VALUES (NULL)");
    EXPECT_EQ(tx.query_first("SELECT f FROM singles WHERE id = ?", tx.last_insert_id())->get_f64(0), std::nullopt);
    // 0.1 times ten is exactly one after the widening.
    tx.exec("INSERT INTO singles (f) VALUES (?)", 0.1);
    const double scale = *tx.query_first("SELECT f FROM singles WHERE id = ?", tx.last_insert_id())->get_f64(0);
    EXPECT_EQ(std::ceil(scale * 10), 1.0);
}

TEST(DbClient, ReadingTheWrongKindNamesTheColumn) {
    auto conn = connect();
    Tx tx(conn);
    const auto row = tx.query_first("SELECT 'text', -5, 2.5e0, CAST(1.5 AS DECIMAL(4,1)), 18446744073709551615");
    ASSERT_TRUE(row);
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { row->get_i64(0); }, "Column 0"},    {[&] { row->get_bool(0); }, "Column 0"},
        {[&] { row->get_f64(0); }, "Column 0"},    {[&] { row->get_u64(1); }, "Column 1"},
        {[&] { row->get_string(1); }, "Column 1"}, {[&] { row->get_i64(2); }, "Column 2"},
        {[&] { row->get_i64(3); }, "Column 3"},    {[&] { row->get_i64(4); }, "Column 4"},
        {[&] { row->get_string(5); }, "Column 5"},
    };
    for (const auto& [read, column] : cases) {
        try {
            read();
            ADD_FAILURE() << "no error for " << column;
        } catch (const jix::Error& e) {
            EXPECT_THAT(e.message(), StartsWith(column));
        }
    }
    EXPECT_EQ(row->get_u64(4), std::numeric_limits<std::uint64_t>::max());
}

TEST(DbClient, DuplicateKeyIsDbError1062AndTheTransactionGoesOn) {
    auto conn = connect();
    conn.exec_text("CREATE TABLE dup (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40) NOT NULL UNIQUE)");
    Tx tx(conn);
    tx.exec("INSERT INTO dup (name) VALUES (?)", "alpha");
    try {
        tx.exec("INSERT INTO dup (name) VALUES (?)", "alpha");
        FAIL() << "a duplicate was accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 1062u);
        EXPECT_EQ(e.sqlstate(), "23000");
        EXPECT_THAT(e.message(), StartsWith("ERROR 1062 (23000): Duplicate entry 'alpha'"));
    }
    EXPECT_FALSE(conn.broken());
    EXPECT_TRUE(tx.active());
    tx.exec("INSERT INTO dup (name) VALUES (?)", "beta");
    tx.commit();
    Tx check(conn);
    EXPECT_EQ(check.query("SELECT name FROM dup ORDER BY name").size(), 2u);
}

TEST(DbClient, ExecCountsChangedRowsAndRemembersTheInsertId) {
    auto conn = connect();
    conn.exec_text("CREATE TABLE changes (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL)");
    Tx tx(conn);
    EXPECT_EQ(tx.exec("INSERT INTO changes (v) VALUES (?), (?)", 1, 2), 2u);
    const auto first = tx.last_insert_id();  // the first id of a multi-row insert, as LAST_INSERT_ID()
    EXPECT_EQ(tx.query_first("SELECT LAST_INSERT_ID()")->get_u64(0), first);
    EXPECT_EQ(tx.exec("INSERT INTO changes (v) VALUES (?)", 3), 1u);
    EXPECT_EQ(tx.last_insert_id(), first + 2);

    EXPECT_EQ(tx.exec("UPDATE changes SET v = ? WHERE id = ?", 1, first), 0u);  // identical value: nothing changed
    EXPECT_EQ(tx.exec("UPDATE changes SET v = ? WHERE id = ?", 10, first), 1u);
    EXPECT_EQ(tx.exec("UPDATE changes SET v = v"), 0u);
    EXPECT_EQ(tx.exec("DELETE FROM changes WHERE v > ?", 2), 2u);
    EXPECT_EQ(tx.last_insert_id(), first + 2);  // statements without a new id leave it alone
}

TEST(DbClient, UnreadResultsNeverPutTheConnectionOutOfStep) {
    auto conn = connect();
    conn.exec_text("CREATE PROCEDURE two_results() BEGIN SELECT 1; SELECT 2; END");
    conn.exec_text("CALL two_results()");
    conn.exec_text("SHOW TABLES");
    Tx tx(conn);
    const auto first = tx.query_first("SELECT seq FROM seq_1_to_1000 ORDER BY seq DESC");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_i64(0), 1000);
    EXPECT_FALSE(tx.query_first("SELECT seq FROM seq_1_to_10 WHERE seq > ?", 10));
    EXPECT_EQ(tx.query("SELECT seq FROM seq_1_to_10 WHERE seq > ?", 7).size(), 3u);
}

TEST(DbClient, StatementMistakesAreErrorsNotCrashes) {
    auto conn = connect();
    Tx tx(conn);
    EXPECT_THROW(tx.query("SELECT ? + ?", 1), jix::Error);
    try {
        tx.query("SELEC 1");
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 1064u);
    }
    // Far more distinct statements than the per-connection cache keeps.
    for (int i = 0; i < 300; ++i) {
        const std::string sql = "SELECT ? + " + std::to_string(i);
        ASSERT_EQ(tx.query_first(sql, 1)->get_i64(0), i + 1);
    }
    EXPECT_EQ(tx.query_first("SELECT ? + 0", 5)->get_i64(0), 5);
}

TEST(DbClient, TransactionsCommitForOthersAndRollBackWhenAbandoned) {
    auto conn = connect();
    auto other = connect();
    conn.exec_text("CREATE TABLE txs (name VARCHAR(20) PRIMARY KEY)");
    auto count_seen_by_other = [&] {
        Tx tx(other);
        return tx.query_first("SELECT COUNT(*) FROM txs")->get_i64(0).value();
    };
    {
        Tx tx(conn);
        tx.exec("INSERT INTO txs VALUES (?)", "abandoned");
    }
    {
        Tx tx(conn);
        tx.exec("INSERT INTO txs VALUES (?)", "rolled back");
        tx.rollback();
        EXPECT_THROW(tx.exec("INSERT INTO txs VALUES (?)", "after the end"), jix::Error);
    }
    EXPECT_EQ(count_seen_by_other(), 0);

    Tx tx(conn);
    tx.exec("INSERT INTO txs VALUES (?)", "committed");
    EXPECT_EQ(count_seen_by_other(), 0);
    tx.commit();
    EXPECT_FALSE(tx.active());
    EXPECT_EQ(count_seen_by_other(), 1);
    EXPECT_THROW(tx.exec("INSERT INTO txs VALUES (?)", "after commit"), jix::Error);
    EXPECT_EQ(count_seen_by_other(), 1);
}

// A transaction locks only the rows it writes or reads with a lock: a copy of rows (INSERT ... SELECT) and the
// rows it reads leave the others free to change them and to insert between them at once. A lock that the database
// cluster's certification cannot see (shared, or on a gap) could otherwise hold a replicated write back.
TEST(DbClient, TransactionsReadAsCommittedAndLockNoRowTheyOnlyRead) {
    auto conn = connect();
    auto other = connect();
    auto pooled = jix::testing::test_pool()->acquire();
    for (Connection* session : {&conn, &other, &*pooled}) {
        Tx tx(*session);
        // Under either name the server gives the variable (renamed in 11.1).
        EXPECT_EQ(tx.query_first("SELECT VARIABLE_VALUE FROM information_schema.SESSION_VARIABLES WHERE VARIABLE_NAME "
                                 "IN ('TX_ISOLATION', 'TRANSACTION_ISOLATION')")
                      ->get_string(0),
                  "READ-COMMITTED");
    }
    conn.exec_text("CREATE TABLE copied (version INT, name VARCHAR(8), value INT, PRIMARY KEY (version, name))");
    conn.exec_text("INSERT INTO copied VALUES (1, 'a', 0), (1, 'c', 0), (1, 'e', 0)");
    other.exec_text("SET SESSION innodb_lock_wait_timeout = 1");

    Tx copy(conn);
    copy.exec("INSERT INTO copied (version, name, value) SELECT 2, name, value FROM copied WHERE version = ?", 1);
    {
        Tx tx(other);
        EXPECT_EQ(tx.exec("UPDATE copied SET value = ? WHERE version = ? AND name = ?", 5, 1, "c"), 1u);
        EXPECT_EQ(tx.exec("INSERT INTO copied VALUES (?, ?, ?)", 1, "b", 0), 1u);
        tx.commit();
    }
    // Each statement sees what was committed when it began.
    EXPECT_EQ(copy.query_first("SELECT value FROM copied WHERE version = ? AND name = ?", 1, "c")->get_i64(0), 5);
    copy.commit();
}

TEST(DbClient, ImplicitTransactionsKeepEveryTxWhole) {
    auto conn = connect();
    auto other = connect();
    conn.exec_text("CREATE TABLE implicit_txs (name VARCHAR(20) PRIMARY KEY)");
    conn.open_transactions_implicitly();
    auto seen_by_other = [&] {
        Tx tx(other);
        return tx.query_first("SELECT COUNT(*) FROM implicit_txs")->get_i64(0).value();
    };
    {
        Tx tx(conn);
        tx.exec("INSERT INTO implicit_txs VALUES (?)", "abandoned");
        EXPECT_TRUE(conn.in_transaction());
    }
    EXPECT_FALSE(conn.in_transaction());
    {
        Tx tx(conn);  // no statement: nothing to end
        tx.commit();
        EXPECT_FALSE(conn.in_transaction());
    }
    Tx tx(conn);
    tx.exec("INSERT INTO implicit_txs VALUES (?)", "committed");
    EXPECT_EQ(seen_by_other(), 0);
    tx.commit();
    EXPECT_EQ(seen_by_other(), 1);

    // A read opens the transaction too: a later Tx reads afresh, never through an old snapshot.
    Tx reader(conn);
    EXPECT_EQ(reader.query_first("SELECT COUNT(*) FROM implicit_txs")->get_i64(0), 1);
    EXPECT_TRUE(conn.in_transaction());
    reader.commit();
    EXPECT_FALSE(conn.in_transaction());

    // A statement outside any Tx leaves a transaction open; the next Tx commits it first, as autocommit would.
    conn.exec_text("INSERT INTO implicit_txs VALUES ('stray')");
    EXPECT_TRUE(conn.in_transaction());
    {
        Tx next(conn);
        EXPECT_EQ(seen_by_other(), 2);
    }
}

// A Tx that only read sends its COMMIT without waiting for the answer; the connection reads it before its next use.
TEST(DbClient, ReadOnlyCommitEndsTheTransactionWithoutWaiting) {
    auto conn = connect();
    auto other = connect();
    conn.exec_text("CREATE TABLE read_commits (id INT PRIMARY KEY, n INT)");
    conn.exec_text("INSERT INTO read_commits VALUES (1, 0)");
    conn.open_transactions_implicitly();
    other.exec_text("SET SESSION innodb_lock_wait_timeout = 5");

    // The row lock of a locking read is released by the COMMIT alone: the other session's write goes through
    // while this connection sends nothing more.
    Tx locking(conn);
    EXPECT_EQ(locking.query_first("SELECT n FROM read_commits WHERE id=? FOR UPDATE", 1)->get_i64(0), 0);
    locking.commit();
    other.exec_text("UPDATE read_commits SET n = 1 WHERE id = 1");

    // The next Tx reads afresh (the snapshot ended), and both protocols stay in step after the owed answer.
    EXPECT_FALSE(conn.in_transaction());
    Tx next(conn);
    EXPECT_EQ(next.query_first("SELECT n FROM read_commits WHERE id=?", 1)->get_i64(0), 1);
    next.commit();
    conn.exec_text("SELECT 1");
    Tx writer(conn);
    EXPECT_EQ(writer.exec("UPDATE read_commits SET n = ? WHERE id = ?", 2, 1), 1u);
    writer.commit();
    EXPECT_EQ(Tx(other).query_first("SELECT n FROM read_commits WHERE id=?", 1)->get_i64(0), 2);
}

// The answer owed for a read-only COMMIT never comes when the server ends the session: the connection is broken.
TEST(DbClient, OwedCommitAnswerOfAKilledSessionMarksItBroken) {
    auto conn = connect();
    auto killer = connect();
    conn.open_transactions_implicitly();
    Tx tx(conn);
    EXPECT_EQ(tx.query_first("SELECT ?", 1)->get_i64(0), 1);
    killer.exec_text("KILL CONNECTION " + std::to_string(conn.connection_id()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (conn.idle_state() == Connection::IdleState::open && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    try {
        tx.commit();  // the COMMIT may still be sent into the closed session, or fail to be
    } catch (const DbError&) {
    }
    EXPECT_EQ(conn.idle_state(), Connection::IdleState::closed);
    EXPECT_TRUE(conn.broken());
    EXPECT_FALSE(conn.ping());
}

TEST(DbClient, IdleStateTellsAConnectionTheServerClosed) {
    auto conn = connect();
    auto killer = connect();
    EXPECT_EQ(conn.idle_state(), Connection::IdleState::open);
    killer.exec_text("KILL CONNECTION " + std::to_string(conn.connection_id()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (conn.idle_state() == Connection::IdleState::open && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(conn.idle_state(), Connection::IdleState::closed);
}

// Locking reads that fail after the server has sent their result header: the lookup by a non-unique key reads its
// rows (and waits for their locks) only after the header went out. Connections with a statement timeout, so that a
// statement left waiting for an answer that never comes fails the test instead of hanging it; it is long enough
// that a statement waiting for a lock while a loaded machine runs the other suites is not cut short by it.
class FailedLockingRead : public ::testing::Test {
protected:
    static constexpr std::string_view LOCK = "SELECT id FROM locked_pairs FORCE INDEX (k) WHERE k = ? FOR UPDATE";

    static void SetUpTestSuite() {
        auto conn = connect();
        conn.exec_text("CREATE TABLE locked_pairs (id INT PRIMARY KEY, k INT NOT NULL, KEY (k))");
        conn.exec_text("INSERT INTO locked_pairs VALUES (1, 10), (2, 20)");
    }

    static Connection limited() {
        return Connection::connect(jix::testing::test_db_options(),
                                   jix::db::SessionLimits{.statement_timeout = std::chrono::seconds(30)});
    }

    // Waits until the transaction of the session `connection_id` waits for a lock. The server answers
    // INNODB_TRX from a copy that it renews only when nobody has read it for 0.1 s, so looks closer together than
    // that would see, for as long as they went on, the state of the first look: they are made 0.25 s apart.
    static void await_lock_wait(std::uint64_t connection_id) {
        auto observer = connect();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            Tx tx(observer);
            const auto waiting = tx.query_first(
                                       "SELECT COUNT(*) FROM information_schema.INNODB_TRX "
                                       "WHERE trx_state = 'LOCK WAIT' AND trx_mysql_thread_id = ?",
                                       connection_id)
                                     ->get_i64(0);
            tx.commit();
            if (waiting == 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        FAIL() << "no transaction waited for a lock";
    }

    // The same statement again on the connection that failed, in a new transaction: answered, both rows locked.
    static void expect_usable_again(Connection& conn) {
        Tx retry(conn);
        EXPECT_EQ(retry.query(LOCK, 10).size(), 1u);
        EXPECT_EQ(retry.query(LOCK, 20).size(), 1u);
        retry.commit();
        EXPECT_FALSE(conn.broken());
    }
};

TEST_F(FailedLockingRead, DeadlockVictimRunsTheSameStatementAgainAtOnce) {
    auto a = limited();
    auto b = limited();
    Tx ta(a);
    Tx tb(b);
    ASSERT_EQ(ta.query(LOCK, 10).size(), 1u);
    ASSERT_EQ(tb.query(LOCK, 20).size(), 1u);
    // Each asks for the other's row: one of the two is chosen as the deadlock's victim.
    std::optional<DbError> a_failed;
    std::optional<DbError> b_failed;
    std::thread a_waits([&] {
        try {
            ta.query(LOCK, 20);
        } catch (const DbError& e) {
            a_failed = e;
        }
    });
    await_lock_wait(a.connection_id());
    try {
        tb.query(LOCK, 10);
    } catch (const DbError& e) {
        b_failed = e;
    }
    a_waits.join();
    ASSERT_NE(a_failed.has_value(), b_failed.has_value());
    EXPECT_EQ((a_failed ? *a_failed : *b_failed).code(), 1213u);
    (a_failed ? tb : ta).commit();
    // Whatever its caller made of the deadlock, the victim's commit fails with it: nothing of it is left to commit.
    try {
        (a_failed ? ta : tb).commit();
        ADD_FAILURE() << "the deadlock's victim committed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 1213u);
    }
    expect_usable_again(a_failed ? a : b);
}

TEST_F(FailedLockingRead, LockWaitTimeoutLeavesTheStatementUsable) {
    auto holder = limited();
    auto waiter = limited();
    waiter.exec_text("SET SESSION innodb_lock_wait_timeout = 1");
    Tx held(holder);
    ASSERT_EQ(held.query(LOCK, 10).size(), 1u);
    // The error comes after the rows' header: it fails the statement whether its rows are read or dropped.
    for (const bool read_rows : {true, false}) {
        SCOPED_TRACE(read_rows ? "query" : "exec");
        Tx tx(waiter);
        try {
            if (read_rows) {
                tx.query(LOCK, 10);
            } else {
                tx.exec(LOCK, 10);
            }
            ADD_FAILURE() << "the locked row was read";
        } catch (const DbError& e) {
            EXPECT_EQ(e.code(), 1205u);
        }
    }
    held.commit();
    expect_usable_again(waiter);
}

TEST(DbPool, UnreachableServerFailsAtAcquireNotAtConstruction) {
    auto options = jix::testing::test_db_options();
    options.port = 1;  // nothing listens there: refused at once
    auto pool = std::make_shared<Pool>(options);
    EXPECT_THROW(pool->acquire(), DbError);
    EXPECT_EQ(pool->size(), 0u);
}

TEST(DbPool, WrongPasswordFailsAtAcquireWithoutShowingIt) {
    auto options = jix::testing::test_db_options();
    options.password = "Wr0ng-Pa55word-xyz";
    Pool pool(options);
    try {
        pool.acquire();
        FAIL() << "logged in with a wrong password";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 1045u);
        EXPECT_THAT(e.message(), Not(HasSubstr(options.password)));
    }
    EXPECT_EQ(pool.size(), 0u);
}

TEST(DbPool, BrokenConnectionIsDroppedNotReused) {
    Pool pool(jix::testing::test_db_options(), PoolOptions{.max_size = 1});
    auto killer = connect();
    std::uint64_t killed_id = 0;
    {
        auto lease = pool.acquire();
        killed_id = lease->connection_id();
        killer.exec_text("KILL CONNECTION " + std::to_string(killed_id));
        EXPECT_THROW(
            {
                Tx tx(*lease);
                tx.query("SELECT 1");
            },
            DbError);
        EXPECT_TRUE(lease->broken());
    }
    EXPECT_EQ(pool.size(), 0u);
    auto lease = pool.acquire();
    EXPECT_NE(lease->connection_id(), killed_id);
    Tx tx(*lease);
    EXPECT_EQ(tx.query_first("SELECT 1")->get_i64(0), 1);
}

TEST(DbPool, IdleConnectionIsPingedAndReplacedWhenDead) {
    Pool pool(jix::testing::test_db_options(), PoolOptions{.max_size = 2, .idle_check = std::chrono::seconds(0)});
    auto killer = connect();
    std::uint64_t first_id = 0;
    {
        auto lease = pool.acquire();
        first_id = lease->connection_id();
    }
    {
        auto lease = pool.acquire();  // alive: pinged and handed out again
        EXPECT_EQ(lease->connection_id(), first_id);
    }
    killer.exec_text("KILL CONNECTION " + std::to_string(first_id));
    auto lease = pool.acquire();
    EXPECT_NE(lease->connection_id(), first_id);
    EXPECT_EQ(pool.size(), 1u);
}

TEST(DbPool, ConnectionClosedByTheServerIsReplacedBeforeItsIdleCheckIsDue) {
    Pool pool(jix::testing::test_db_options(), PoolOptions{.max_size = 2, .implicit_transactions = true});
    auto killer = connect();
    std::uint64_t first_id = 0;
    {
        auto lease = pool.acquire();
        first_id = lease->connection_id();
        EXPECT_TRUE(lease->opens_transactions_implicitly());
    }
    killer.exec_text("KILL CONNECTION " + std::to_string(first_id));
    // The server's close reaches the idle socket at once on loopback; the pool drops the connection when it sees it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::uint64_t id = first_id;
    while (id == first_id && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        id = pool.acquire()->connection_id();
    }
    EXPECT_NE(id, first_id);
    EXPECT_EQ(pool.size(), 1u);
    auto lease = pool.acquire();
    Tx tx(*lease);
    EXPECT_EQ(tx.query_first("SELECT 1")->get_i64(0), 1);
}

TEST(DbPool, AcquireTimesOutWhileEveryConnectionIsLeased) {
    Pool pool(jix::testing::test_db_options(),
              PoolOptions{.max_size = 1, .acquire_timeout = std::chrono::milliseconds(200)});
    std::optional<jix::db::Lease> held(pool.acquire());
    const auto held_id = (*held)->connection_id();
    try {
        pool.acquire();
        FAIL() << "a second connection was handed out";
    } catch (const DbError&) {
        FAIL() << "timed out as a database error";
    } catch (const jix::Error& e) {
        EXPECT_EQ(e.message(), "Timed out waiting for a database connection");
    }
    held.reset();
    EXPECT_EQ(pool.acquire()->connection_id(), held_id);
}

TEST(DbPool, AnswerReadWholeOnlyAfterTheDeadlineGivesTheTimeoutAndKeepsTheConnection) {
    using namespace std::chrono_literals;
    auto options = jix::testing::test_db_options();
    jix::testing::HoldingRelay relay(options.host, options.port);
    options.host = "127.0.0.1";
    options.port = relay.port();
    Pool pool(options, PoolOptions{.max_size = 1, .implicit_transactions = true, .statement_timeout = 10s});
    std::uint64_t id = 0;
    {
        auto lease = pool.acquire();
        id = lease->connection_id();
        Tx tx(*lease);
        EXPECT_EQ(tx.query_first("SELECT 1")->get_i64(0), 1);
        relay.hold();
        tx.commit();  // read-only: the connection goes back owing the COMMIT's answer
    }
    // The answer's first byte comes before the caller's deadline, the rest after it.
    const auto start = std::chrono::steady_clock::now();
    std::thread server([&] {
        std::this_thread::sleep_until(start + 100ms);
        relay.release(1);
        std::this_thread::sleep_until(start + 700ms);
        relay.pass();
    });
    try {
        pool.acquire(start + 300ms);
        ADD_FAILURE() << "a lease was handed out after its deadline";
    } catch (const DbError& e) {
        ADD_FAILURE() << "a database error: " << e.what();
    } catch (const jix::Error& e) {
        EXPECT_EQ(e.message(), "Timed out waiting for a database connection");
    }
    server.join();
    // The connection stayed in the pool, healthy.
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.idle(), 1u);
    auto lease = pool.acquire();
    EXPECT_EQ(lease->connection_id(), id);
    Tx tx(*lease);
    EXPECT_EQ(tx.query_first("SELECT 2")->get_i64(0), 2);
}

TEST(DbPool, ThreadsShareAFewConnections) {
    auto pool = std::make_shared<Pool>(jix::testing::test_db_options(), PoolOptions{.max_size = 3});
    std::atomic<int> sum = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto lease = pool->acquire();
                Tx tx(*lease);
                sum += static_cast<int>(tx.query_first("SELECT ? + ?", t, i)->get_i64(0).value());
                tx.commit();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sum.load(), 20 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7) + 8 * (19 * 20 / 2));
    EXPECT_LE(pool->size(), 3u);
}

}  // namespace
