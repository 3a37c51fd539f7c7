/*
 * Checks the per-entity retention row of EntityMetricsLogsRetention. The first read for an entity
 * inserts the four default values, and later reads reuse that row. set_by_entity_id writes one
 * entity's values whether or not its row exists yet. rows_of counts an entity's rows so that the
 * tests can show that no duplicates appear.
 */
#include "jixshared/records/entity_metrics_logs_retention.hpp"

#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using RetentionRecordTest = TenancyTest;

std::uint64_t rows_of(db::Tx& tx, std::uint64_t entity_id) {
    return tx.query_first("SELECT COUNT(*) FROM entity_log_handling WHERE entity_id=?", entity_id)->get_u64(0).value();
}

TEST_F(RetentionRecordTest, FirstReadStoresTheDefaults) {
    const auto entity = add_entity("acme");
    const EntityMetricsLogsRetention defaults{8, 35, 400, 400};
    EXPECT_EQ(EntityMetricsLogsRetention::get_by_entity_id(tx(), entity.entity_id), defaults);
    EXPECT_EQ(rows_of(tx(), entity.entity_id), 1u);
    // A second read neither changes the values nor adds a row.
    EXPECT_EQ(EntityMetricsLogsRetention::get_by_entity_id(tx(), entity.entity_id), defaults);
    EXPECT_EQ(rows_of(tx(), entity.entity_id), 1u);
}

TEST_F(RetentionRecordTest, SetStoresForItsEntityAloneWithOrWithoutARow) {
    const auto acme = add_entity("acme");
    const auto rival = add_entity("rival");
    // The rival's row is created first so the test shows that writes for acme leave a neighbouring
    // row untouched.
    EntityMetricsLogsRetention::get_by_entity_id(tx(), rival.entity_id);

    // acme has no row yet: the values it is told were stored are stored.
    const EntityMetricsLogsRetention first{1, 2, 3, 4};
    EntityMetricsLogsRetention::set_by_entity_id(tx(), acme.entity_id, first);
    EXPECT_EQ(EntityMetricsLogsRetention::get_by_entity_id(tx(), acme.entity_id), first);
    const EntityMetricsLogsRetention second{9, 10, 11, 12};
    EntityMetricsLogsRetention::set_by_entity_id(tx(), acme.entity_id, second);
    // Setting the same values twice still leaves one row.
    EntityMetricsLogsRetention::set_by_entity_id(tx(), acme.entity_id, second);
    EXPECT_EQ(EntityMetricsLogsRetention::get_by_entity_id(tx(), acme.entity_id), second);
    EXPECT_EQ(rows_of(tx(), acme.entity_id), 1u);
    EXPECT_EQ(EntityMetricsLogsRetention::get_by_entity_id(tx(), rival.entity_id),
              (EntityMetricsLogsRetention{8, 35, 400, 400}));

    // Days beyond the 32-bit columns are refused, never cut to fit.
    EXPECT_EQ(error_of([&] {
                  // 2147483648 is 2^31, one past the largest signed 32-bit value. The failed write
                  // leaves the previous values in place.
                  EntityMetricsLogsRetention::set_by_entity_id(tx(), acme.entity_id, {1, 2, 3, 2147483648u});
              }),
              "Failed to update retention config");
    EXPECT_EQ(EntityMetricsLogsRetention::get_by_entity_id(tx(), acme.entity_id), second);
}

}  // namespace
}  // namespace jix::testing
