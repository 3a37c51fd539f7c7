/*
 * Exercises ClusterRebootSchedule against a live database through the ClusterTest fixture: reading
 * a cluster's schedule by UUID within a project, triggering a one-off reboot, and needs_reboot,
 * which hands a due reboot out and clears it. Most tests work in the fixture's transaction tx().
 * The overlap test instead leases two pool connections and commits them itself. Failures come back
 * as message text through error_of, and log_lines lets a test check what was logged alongside.
 */
#include "jixshared/records/cluster_reboot_schedule.hpp"

#include "jixshared/db/pool.hpp"
#include "jixshared/records/cluster.hpp"
#include "jixshared/util/clock.hpp"
#include "jixshared/util/random.hpp"
#include "tests/db/records/cluster_fixture.hpp"
#include "tests/support/db_fixture.hpp"

namespace jix::testing {
namespace {

using ClusterRebootScheduleTest = ClusterTest;

// A cluster added through the fixture already reads back a schedule equal to new_cluster_default
// for its zone. It has no reboot due, and nothing is logged.
TEST_F(ClusterRebootScheduleTest, NewClusterGetsTheDefaultScheduleAndNoReboot) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge", 0, "Europe/London");
    const auto schedule = ClusterRebootSchedule::get_by_cluster_uuid(tx(), cluster.cluster_uuid, project.project_id);
    EXPECT_EQ(schedule, ClusterRebootSchedule::new_cluster_default(cluster.cluster_id, "Europe/London"));
    // The JSON comparison is exact, so to_json carries only these four settings. next_occurrence,
    // last_triggered and cluster_tz never appear in it.
    EXPECT_EQ(schedule.to_json(), nlohmann::json::parse(
                                      R"({"anchor": 1, "days_after_anchor": 0, "minutes_after_midnight": 121,
                                          "schedule_mode": 0})"));
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(tx(), cluster.cluster_id));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterRebootScheduleTest, AnotherProjectsClusterReadsAsAbsent) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    const auto stranger = add_tenant("other");
    // A project that does not own the cluster gets the same message as a cluster with no schedule
    // row, so a caller cannot tell a foreign cluster from an absent one.
    EXPECT_EQ(
        error_of([&] { ClusterRebootSchedule::get_by_cluster_uuid(tx(), cluster.cluster_uuid, stranger.project_id); }),
        "Failed to schedule next reboots");
    expect_one_log_line("jixshared::cluster_reboot_schedule::ClusterRebootSchedule::get_by_cluster_uuid",
                        "Could not ClusterRebootSchedule::get_by_cluster_*, not found");
}

TEST_F(ClusterRebootScheduleTest, TriggeredRebootIsHandedOutOnceAndSavingSettingsCancelsIt) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge");
    // Triggering makes a reboot due. The first needs_reboot consumes it: next_occurrence becomes
    // null and last_triggered is stamped, so the second call reports false.
    ClusterRebootSchedule::trigger_reboot_for_cluster(tx(), cluster.cluster_id, now_unix());
    // Taken after the trigger and just before needs_reboot, so the check below bounds
    // last_triggered from below by the time the reboot was handed out.
    const std::int64_t before = now_unix();
    EXPECT_TRUE(ClusterRebootSchedule::needs_reboot(tx(), cluster.cluster_id));
    const auto after = ClusterRebootSchedule::get_by_cluster_uuid(tx(), cluster.cluster_uuid, project.project_id);
    EXPECT_EQ(after.next_occurrence, std::nullopt);
    ASSERT_TRUE(after.last_triggered.has_value());
    EXPECT_GE(*after.last_triggered, before);
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(tx(), cluster.cluster_id));

    // A reboot is made pending again so the test can show that storing new settings clears it.
    ClusterRebootSchedule::trigger_reboot_for_cluster(tx(), cluster.cluster_id, now_unix());
    ClusterRebootSchedule settings{.cluster_id = cluster.cluster_id,
                                   .minutes_after_midnight = 30,
                                   .anchor = 2,
                                   .days_after_anchor = 3,
                                   .schedule_mode = RebootScheduleMode::Mode2,
                                   .next_occurrence = std::nullopt,
                                   .last_triggered = std::nullopt,
                                   .cluster_tz = ""};
    // store acts as an upsert: two stores leave a single row, as the count below checks, and the
    // read returns the stored settings.
    settings.store(tx());
    settings.store(tx());  // storing the same values again is no error
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(tx(), cluster.cluster_id));
    const auto stored = ClusterRebootSchedule::get_by_cluster_uuid(tx(), cluster.cluster_uuid, project.project_id);
    // Comparing through to_json leaves out next_occurrence, last_triggered and cluster_tz, so only
    // the four settings are checked.
    EXPECT_EQ(stored.to_json(), settings.to_json());
    EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_reboot_schedules WHERE cluster_id=?", cluster.cluster_id), 1u);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterRebootScheduleTest, OverlappingCallsHandADueRebootOutOnce) {
    // Two requests of one cluster on connections of their own, committed as the server commits them.
    auto first_lease = test_pool()->acquire();
    auto second_lease = test_pool()->acquire();
    std::uint64_t cluster_id = 0;
    {
        // The setup commits on its own connection so that both transactions opened afterwards can
        // see the schedule row.
        db::Tx setup(*first_lease);
        setup.exec("INSERT INTO entities (entity_name, domain, auth_method, entity_uuid) VALUES ('e', ?, 0, ?)",
                   random::uuid_v4() + ".example.com", random::uuid_v4());
        Entity entity;
        entity.entity_id = setup.last_insert_id();
        auto project = Project::make(entity, "p", std::nullopt, std::nullopt);
        project.store_as_new(setup);
        cluster_id = Cluster::store_as_new(setup, "edge", "", random::uuid_v4(), project.project_id, "UTC");
        ClusterRebootSchedule::new_cluster_default(cluster_id, "UTC").store(setup);
        ClusterRebootSchedule::trigger_reboot_for_cluster(setup, cluster_id, now_unix());
        setup.commit();
    }
    db::Tx first(*first_lease);
    db::Tx second(*second_lease);
    // The second request reads the schedule before the first consumes it, so its own read still finds the reboot
    // due afterwards: only the conditional update can tell it that the reboot is gone.
    ASSERT_TRUE(
        second.query_first("SELECT next_occurrence FROM cluster_reboot_schedules WHERE cluster_id=?", cluster_id)
            ->get_i64(0)
            .has_value());
    // The first transaction takes the reboot and commits before the second asks. The second's
    // snapshot still shows next_occurrence set.
    EXPECT_TRUE(ClusterRebootSchedule::needs_reboot(first, cluster_id));
    first.commit();
    // The consumed reboot was committed by the first transaction, so exactly one of the two
    // overlapping requests receives it.
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(second, cluster_id));
    second.commit();
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterRebootScheduleTest, DueBoundsAreInclusiveAndHoldBackWaits) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    struct Case {
        std::int64_t next_offset;
        std::optional<std::int64_t> skip_offset;
        bool due;
    };
    // Offsets from now; a second of slack on the "due" side keeps the cases stable across a clock tick.
    const Case cases[] = {
        {0, std::nullopt, true}, {-5, -1, true}, {-5, 0, true}, {-5, 3600, false}, {3600, std::nullopt, false}};
    for (const auto& c : cases) {
        const std::int64_t now = now_unix();
        // Each case rewrites the row directly, so a case whose needs_reboot consumed the reboot
        // does not leak into the next case.
        tx().exec("UPDATE cluster_reboot_schedules SET next_occurrence=?, skip_until=? WHERE cluster_id=?",
                  now + c.next_offset, c.skip_offset ? std::optional(now + *c.skip_offset) : std::nullopt,
                  cluster.cluster_id);
        EXPECT_EQ(ClusterRebootSchedule::needs_reboot(tx(), cluster.cluster_id), c.due) << c.next_offset;
    }
}

TEST_F(ClusterRebootScheduleTest, ClusterWithoutScheduleRow) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge");
    tx().exec("DELETE FROM cluster_reboot_schedules WHERE cluster_id=?", cluster.cluster_id);
    // Without a schedule row, needs_reboot reports false instead of failing, and a trigger inserts
    // no row.
    EXPECT_FALSE(ClusterRebootSchedule::needs_reboot(tx(), cluster.cluster_id));
    ClusterRebootSchedule::trigger_reboot_for_cluster(tx(), cluster.cluster_id, now_unix());
    EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_reboot_schedules WHERE cluster_id=?", cluster.cluster_id), 0u);
    // The read then fails with the same message as a lookup by a foreign project.
    EXPECT_EQ(
        error_of([&] { ClusterRebootSchedule::get_by_cluster_uuid(tx(), cluster.cluster_uuid, project.project_id); }),
        "Failed to schedule next reboots");
}

TEST_F(ClusterRebootScheduleTest, StoredModeOutOfRangeIsRefused) {
    const auto project = add_tenant("acme");
    const auto cluster = add_cluster(project, "edge");
    // The stored mode is changed under the record so the check on read can be reached.
    tx().exec("UPDATE cluster_reboot_schedules SET schedule_mode=3 WHERE cluster_id=?", cluster.cluster_id);
    EXPECT_EQ(
        error_of([&] { ClusterRebootSchedule::get_by_cluster_uuid(tx(), cluster.cluster_uuid, project.project_id); }),
        "Invalid schedule mode");
    EXPECT_THAT(log_lines(),
                ::testing::ElementsAre(::testing::EndsWith("RebootScheduleMode::from invalid schedule_mode value=3")));
    // The integer conversion applies the same range check as the read, without the value in the
    // message.
    EXPECT_EQ(error_of([] { reboot_schedule_mode_try_from(7); }), "Invalid schedule mode");
    // 2 maps to Mode2 while 3 is refused above, so 2 is the largest accepted mode.
    EXPECT_EQ(reboot_schedule_mode_try_from(2), RebootScheduleMode::Mode2);
}

}  // namespace
}  // namespace jix::testing
