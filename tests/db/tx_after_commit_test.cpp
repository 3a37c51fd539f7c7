// Actions registered on a transaction run only once its commit succeeded; lines it is to print are written once it
// ended, unless it met another transaction (its work is then run again and prints its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jixshared/db/client.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

using jix::db::Connection;
using jix::db::Tx;

TEST(TxAfterCommit, RunsAfterTheCommitAndNeverAfterARollback) {
    auto conn = Connection::connect(jix::testing::test_db_options());
    std::vector<std::string> ran;
    {
        Tx tx(conn);
        tx.after_commit([&] { ran.push_back("first"); });
        tx.after_commit([&] { ran.push_back("second"); });
        EXPECT_TRUE(ran.empty());
        tx.commit();
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
        tx.commit();
    }
    EXPECT_EQ(ran.size(), 2u);
    {
        Tx tx(conn);
        tx.after_commit([&] { ran.push_back("rolled back"); });
        tx.rollback();
        tx.commit();
    }
    {
        Tx tx(conn);
        tx.after_commit([&] { ran.push_back("dropped"); });
    }
    EXPECT_EQ(ran.size(), 2u);
}

TEST(TxPrintWhenDone, LinesArePrintedWhenTheTransactionEndsUnlessItMetAnother) {
    auto conn = Connection::connect(jix::testing::test_db_options());
    auto holder = Connection::connect(jix::testing::test_db_options());
    conn.exec_text("CREATE TABLE printed_rows (id INT PRIMARY KEY, n INT)");
    conn.exec_text("INSERT INTO printed_rows VALUES (1, 0)");
    conn.exec_text("SET SESSION innodb_lock_wait_timeout = 1");
    const auto printed = [&](auto&& work) {
        ::testing::internal::CaptureStdout();
        work();
        return ::testing::internal::GetCapturedStdout();
    };

    {
        Tx tx(conn);
        tx.exec("UPDATE printed_rows SET n = ? WHERE id = ?", 1, 1);
        EXPECT_EQ(printed([&] { tx.print_when_done("committed\n"); }), "");  // nothing before the end
        EXPECT_EQ(printed([&] { tx.commit(); }), "committed\n");
    }
    EXPECT_EQ(printed([&] {
                  Tx tx(conn);
                  tx.print_when_done("rolled back\n");
                  tx.rollback();
              }),
              "rolled back\n");
    EXPECT_EQ(printed([&] {
                  Tx tx(conn);
                  tx.print_when_done("abandoned\n");
              }),
              "abandoned\n");

    // A lock wait that timed out: the request would run again.
    Tx held(holder);
    held.exec("UPDATE printed_rows SET n = ? WHERE id = ?", 2, 1);
    EXPECT_EQ(printed([&] {
                  Tx tx(conn);
                  tx.print_when_done("met another\n");
                  EXPECT_THROW(tx.exec("UPDATE printed_rows SET n = ? WHERE id = ?", 3, 1), jix::db::DbError);
                  EXPECT_TRUE(tx.conflicted());
                  tx.rollback();
              }),
              "");
}

}  // namespace
