/*
 * Tests the cluster note record of six optional texts. A new cluster's note equals a default
 * ClusterNote. Setting stores the texts as given, keeping surrounding blanks, and saving identical
 * values again, including the all-empty note, succeeds and keeps one row. When the row is gone a
 * read yields none and a set inserts it. A second create is refused with a logged duplicate-key
 * error naming the cluster.
 */
#include "jixshared/records/cluster_note.hpp"

#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using ClusterNoteTest = ClusterTest;

// The leading and trailing spaces of the address show that set keeps the texts exactly as given.
const ClusterNote FILLED{.cluster_address = "  Dock 4, Harbour Road  ",
                         .additional_notes = "ring twice",
                         .site_contact = "Ana",
                         .site_id = "S-17",
                         .site_phone_number = "+44 20 7946 0000",
                         .access_policy = "badge only"};

TEST_F(ClusterNoteTest, NewClusterHasSixEmptyTextsAndSettingKeepsBlanks) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    // The fixture's create passed no texts, so the stored note equals a default-constructed one.
    EXPECT_EQ(ClusterNote::get_by_cluster_id(tx(), cluster.cluster_id), ClusterNote{});

    ClusterNote::set_by_cluster_id(tx(), cluster.cluster_id, FILLED);
    EXPECT_EQ(ClusterNote::get_by_cluster_id(tx(), cluster.cluster_id), FILLED);
    EXPECT_EQ(FILLED.to_json(), nlohmann::json::parse(R"({"access_policy": "badge only",
        "additional_notes": "ring twice", "cluster_address": "  Dock 4, Harbour Road  ", "site_contact": "Ana",
        "site_id": "S-17", "site_phone_number": "+44 20 7946 0000"})"));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterNoteTest, ResavingTheStoredValuesSucceedsAndKeepsOneRow) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    ClusterNote::set_by_cluster_id(tx(), cluster.cluster_id, FILLED);
    ClusterNote::set_by_cluster_id(tx(), cluster.cluster_id, FILLED);
    // Also for the all-empty note a new cluster starts with.
    ClusterNote::set_by_cluster_id(tx(), cluster.cluster_id, ClusterNote{});
    ClusterNote::set_by_cluster_id(tx(), cluster.cluster_id, ClusterNote{});
    // Four sets, two of them repeats of the stored values, leave exactly one row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_notes WHERE cluster_id=?", cluster.cluster_id), 1u);
    EXPECT_EQ(ClusterNote::get_by_cluster_id(tx(), cluster.cluster_id), ClusterNote{});
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterNoteTest, ClusterWithoutNoteReadsNoneAndSettingInsertsIt) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    // Removes the row the fixture created, to reach the state of a cluster without a note.
    tx().exec("DELETE FROM cluster_notes WHERE cluster_id=?", cluster.cluster_id);
    EXPECT_EQ(ClusterNote::get_by_cluster_id(tx(), cluster.cluster_id), std::nullopt);

    // With no row present, set inserts one rather than failing.
    ClusterNote::set_by_cluster_id(tx(), cluster.cluster_id, FILLED);
    EXPECT_EQ(ClusterNote::get_by_cluster_id(tx(), cluster.cluster_id), FILLED);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClusterNoteTest, SecondCreateIsRefused) {
    const auto cluster = add_cluster(add_tenant("acme"), "edge");
    EXPECT_EQ(error_of([&] {
                  // The fixture already created this cluster's note, so this create hits the
                  // duplicate key. The log line carries the cluster id and error 1062.
                  ClusterNote::create(tx(), cluster.cluster_id, "x", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt);
              }),
              "Failed to create note");
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_THAT(log_lines()[0],
                ::testing::HasSubstr(fmt::format("ClusterNote::create insert failed for cluster_id {}: ERROR 1062",
                                                 cluster.cluster_id)));
}

}  // namespace
}  // namespace jix::testing
