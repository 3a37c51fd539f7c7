// The lock row is a real change of one row per guarded thing, and a second take of the same row waits for the first
// transaction to end, while another thing's row does not.
#include <gtest/gtest.h>

#include "jixshared/db/client.hpp"
#include "jixshared/db/schema_versions.hpp"
#include "tests/support/db_fixture.hpp"

namespace {

using jix::db::Connection;
using jix::db::LockKind;
using jix::db::Tx;

TEST(LockRow, EachTakeChangesTheRowAndASecondTakeWaitsForTheFirst) {
    auto first = Connection::connect(jix::testing::test_db_options());
    auto second = Connection::connect(jix::testing::test_db_options());
    {
        Tx schema(first);
        jix::schema_upgrade::create_or_upgrade(schema);
        schema.commit();
    }
    second.exec_text("SET SESSION innodb_lock_wait_timeout = 1");

    Tx holder(first);
    jix::db::lock_row(holder, LockKind::unit, 7);
    {
        Tx other(second);
        jix::db::lock_row(other, LockKind::unit, 8);
        jix::db::lock_row(other, LockKind::cluster, 7);
        try {
            jix::db::lock_row(other, LockKind::unit, 7);
            ADD_FAILURE() << "the same lock row was taken twice at once";
        } catch (const jix::db::DbError& e) {
            EXPECT_TRUE(e.may_pass_on_retry()) << e.what();  // the lock wait timed out
            EXPECT_TRUE(other.conflicted());
        }
    }
    jix::db::lock_row(holder, LockKind::unit, 7);
    holder.commit();

    Tx after(second);
    jix::db::lock_row(after, LockKind::unit, 7);
    after.commit();
    Tx check(second);
    const auto row = check.query_first("SELECT writes FROM lock_rows WHERE lock_kind = ? AND lock_id = ?",
                                       static_cast<std::uint32_t>(LockKind::unit), 7);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->get_u64(0), 3u);
}

}  // namespace
