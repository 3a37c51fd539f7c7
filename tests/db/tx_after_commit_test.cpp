// Actions registered on a transaction run only once its commit succeeded.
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

}  // namespace
