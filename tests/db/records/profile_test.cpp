/*
 * Tests profiles and their links to clusters, workloads and units, with every lookup scoped to the
 * caller's project. The fixture adds two tenants, home and away: objects made in one are used from
 * the other to show the project check, and rows_of_profile counts link rows straight from SQL to
 * prove what a failing call left behind. Cluster assignment takes parallel lists, one entry per
 * cluster, and the tests check that list lengths and every lookup are settled before anything is
 * inserted.
 */
#include "jixshared/records/profile.hpp"

#include "jixshared/records/unit2workload.hpp"
#include "jixshared/records/workload.hpp"
#include "jixshared/records/workload2profile.hpp"
#include "jixshared/util/random.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// home owns the objects under test; away is the second tenant whose project id shows that lookups
// stay within their project.
class ProfileTest : public ClusterTest {
protected:
    void SetUp() override {
        ClusterTest::SetUp();
        home = add_tenant("acme");
        away = add_tenant("rival");
    }

    // The table name is formatted into the statement text, while the profile id is bound as a
    // parameter.
    std::uint64_t rows_of_profile(const Profile& p, const char* table) {
        return count(fmt::format("SELECT COUNT(*) FROM {} WHERE profile_id=?", table), p.profile_id);
    }

    Project home;
    Project away;
};

TEST_F(ProfileTest, CreatedProfileReadsBackWithinItsProjectOnly) {
    // An empty name and no description; the generated UUID has the 36-character text form.
    const auto created = Profile::create(tx(), "", std::nullopt, home.project_id);
    EXPECT_EQ(created.profile_uuid.size(), 36u);
    // A missing description is stored as SQL NULL, yet to_json below shows it as an empty string.
    EXPECT_TRUE(
        tx().query_first("SELECT profile_descr FROM profiles WHERE profile_id=?", created.profile_id)->is_null(0));
    EXPECT_EQ(Profile::get_by_profile_uuid(tx(), created.profile_uuid, home.project_id), created);
    EXPECT_EQ(Profile::get_by_project_id(tx(), home.project_id), std::vector<Profile>{created});
    EXPECT_EQ(created.to_json(), json::parse(R"({"clusters": [], "profile_descr": "", "profile_name": "",
        "profile_uuid": ")" + created.profile_uuid +
                                             R"(", "workloads": []})"));
    EXPECT_TRUE(log_lines().empty());

    // From another project the profile is not found; the caller gets a general message while the
    // log line names the UUID.
    EXPECT_EQ(error_of([&] { Profile::get_by_profile_uuid(tx(), created.profile_uuid, away.project_id); }),
              "Failed to get profiles");
    expect_one_log_line("jixshared::profile::Profile::get_by_profile_uuid", "No such profile " + created.profile_uuid);
    // Listing another project's profiles gives an empty list, not an error.
    EXPECT_TRUE(Profile::get_by_project_id(tx(), away.project_id).empty());
}

TEST_F(ProfileTest, AssigningTwiceStoresTwoAssignmentsAndOneUnassignRemovesBoth) {
    const auto p = Profile::create(tx(), "base", "all the basics", home.project_id);
    const auto edge = add_cluster(home, "edge");
    const auto core = add_cluster(home, "core");
    // Entry i of each list belongs to cluster i; 9223372036854775807 is the largest signed 64-bit
    // value and -1.0 a negative node scale, both stored as given.
    Profile2Cluster::assign_to_clusters(tx(), p.profile_uuid, home.project_id, {edge.cluster_uuid, core.cluster_uuid},
                                        {5, 9223372036854775807ULL}, {7, 0}, {0.1, 1.5}, {0.3, -1.0});
    // A second assignment to edge adds a row instead of replacing the first, so three rows follow.
    Profile2Cluster::assign_to_clusters(tx(), p.profile_uuid, home.project_id, {edge.cluster_uuid}, {2}, {1}, {1.0},
                                        {1.0});

    const auto read = Profile::get_by_profile_uuid(tx(), p.profile_uuid, home.project_id);
    ASSERT_EQ(read.clusters.size(), 3u);
    const Profile2Cluster first{.cluster_id = edge.cluster_id,
                                .cluster_uuid = edge.cluster_uuid,
                                .cluster_name = "edge",
                                .version_tag = 5,
                                .priority = 7,
                                .cluster_scale = 0.1,
                                .node_scale = 0.3};
    // clusters[0] is the first edge row and clusters[1] the core row, in the order they were
    // inserted.
    EXPECT_EQ(read.clusters[0], first);
    EXPECT_EQ(read.clusters[1].version_tag, 9223372036854775807ULL);
    EXPECT_EQ(read.clusters[1].node_scale, -1.0);
    EXPECT_EQ(read.clusters[0].to_json(), json::parse(R"({"cluster_name": "edge", "cluster_scale": 0.1,
        "cluster_uuid": ")" + edge.cluster_uuid + R"(", "node_scale": 0.3, "priority": 7, "version_tag": 5})"));
    // 0.1 is written in its short form, not with trailing digits such as 0.10000000.
    EXPECT_EQ(read.clusters[0].to_json().dump().find("0.10000000"), std::string::npos);

    const Profile2Cluster::AssignedProfile listed{
        .profile_uuid = p.profile_uuid, .profile_name = "base", .profile_descr = "all the basics"};
    // Listing by cluster yields one entry per assignment row, so edge lists the same profile
    // twice.
    EXPECT_EQ(Profile2Cluster::get_p2c_by_cluster_uuid(tx(), edge.cluster_uuid, home.project_id),
              (std::vector{listed, listed}));
    // The cluster itself is resolved within the caller's project.
    EXPECT_EQ(error_of([&] { Profile2Cluster::get_p2c_by_cluster_uuid(tx(), edge.cluster_uuid, away.project_id); }),
              "Failed to get cluster");

    // One unassign for edge removes both of its rows, leaving only core.
    Profile2Cluster::unassign_from_clusters(tx(), p.profile_uuid, home.project_id, {edge.cluster_uuid});
    const auto after = Profile::get_by_profile_uuid(tx(), p.profile_uuid, home.project_id);
    ASSERT_EQ(after.clusters.size(), 1u);
    EXPECT_EQ(after.clusters[0].cluster_uuid, core.cluster_uuid);
    // Unassigning a pair without a row is no error.
    Profile2Cluster::unassign_from_clusters(tx(), p.profile_uuid, home.project_id, {edge.cluster_uuid});
}

TEST_F(ProfileTest, AssignmentListsOfUnequalOrNoLengthAreRefusedBeforeAnyStatement) {
    const auto edge = add_cluster(home, "edge");
    const std::string& c = edge.cluster_uuid;
    struct Case {
        std::vector<std::string> clusters;
        std::vector<std::uint64_t> tags;
        std::vector<std::uint64_t> priorities;
        std::vector<double> cluster_scales;
        std::vector<double> node_scales;
    };
    // Cases: all lists empty, node_scales one entry short, tags empty, priorities one entry too
    // long.
    for (const auto& k : {Case{{}, {}, {}, {}, {}}, Case{{c, c}, {1, 1}, {1, 1}, {1, 1}, {1}},
                          Case{{c}, {}, {1}, {1}, {1}}, Case{{c}, {1}, {1, 2}, {1}, {1}}}) {
        // An unknown profile UUID shows that the lengths are checked before any lookup.
        EXPECT_EQ(error_of([&] {
                      Profile2Cluster::assign_to_clusters(tx(), "no-such-profile", home.project_id, k.clusters, k.tags,
                                                          k.priorities, k.cluster_scales, k.node_scales);
                  }),
                  "Input list sizes do not match");
    }
    // Refusals for list length are not logged.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProfileTest, UnresolvableClusterOrProfileStopsBeforeAnyInsert) {
    const auto p = Profile::create(tx(), "base", std::nullopt, home.project_id);
    const auto edge = add_cluster(home, "edge");
    const auto foreign = add_cluster(away, "foreign");
    // edge resolves but foreign belongs to away, so the call fails at the second cluster.
    EXPECT_EQ(error_of([&] {
                  Profile2Cluster::assign_to_clusters(tx(), p.profile_uuid, home.project_id,
                                                      {edge.cluster_uuid, foreign.cluster_uuid}, {1, 1}, {1, 1}, {1, 1},
                                                      {1, 1});
              }),
              "Failed to get cluster");
    // The log line wraps the cluster error with the UUID that failed.
    EXPECT_THAT(log_lines().back(),
                HasSubstr("Could not get cluster for UUID " + foreign.cluster_uuid + ": Failed to get cluster"));
    // No row for edge either, though it resolved: every cluster is resolved before any insert.
    EXPECT_EQ(rows_of_profile(p, "profiles2clusters"), 0u);

    // The profile is resolved within the caller's project too.
    EXPECT_EQ(error_of([&] {
                  // Here the cluster belongs to away, yet the home profile cannot be found from
                  // there.
                  Profile2Cluster::assign_to_clusters(tx(), p.profile_uuid, away.project_id, {foreign.cluster_uuid},
                                                      {1}, {1}, {1}, {1});
              }),
              "Failed to get profiles");
    // Unassigning resolves the cluster in the caller's project too, so a foreign cluster fails.
    EXPECT_EQ(error_of([&] {
                  Profile2Cluster::unassign_from_clusters(tx(), p.profile_uuid, home.project_id,
                                                          {foreign.cluster_uuid});
              }),
              "Failed to get cluster");
    // An empty list looks nothing up.
    Profile2Cluster::unassign_from_clusters(tx(), "no-such-profile", home.project_id, {});
}

TEST_F(ProfileTest, CountsByEntityAndByProjectOfTheCallersEntityOnly) {
    const auto acme = add_entity("acme");
    const auto first = add_project(acme, "first");
    const auto second = add_project(acme, "second");
    Profile::create(tx(), "a", std::nullopt, first.project_id);
    Profile::create(tx(), "b", std::nullopt, second.project_id);
    Profile::create(tx(), "c", std::nullopt, away.project_id);

    // Profile c belongs to the other tenant and is not counted.
    EXPECT_EQ(Profile::get_profiles_count_by_entity_id(tx(), acme.entity_id), 2u);
    EXPECT_EQ(Profile::get_profiles_count_by_project_uuid(tx(), second.project_uuid, acme.entity_id), 1u);
    // Another entity's project is no project to the caller.
    EXPECT_EQ(error_of([&] { Profile::get_profiles_count_by_project_uuid(tx(), away.project_uuid, acme.entity_id); }),
              "No project");
    // The string ALL gets the same refusal as any unknown project UUID.
    EXPECT_EQ(error_of([&] { Profile::get_profiles_count_by_project_uuid(tx(), "ALL", acme.entity_id); }),
              "No project");
}

TEST_F(ProfileTest, WorkloadLinksAreKeptOncePerListedOccurrence) {
    const auto p = Profile::create(tx(), "base", std::nullopt, home.project_id);
    const auto a = Workload::create(tx(), "a", 1, "", home.project_id);
    const auto b = Workload::create(tx(), "b", 1, "", home.project_id);

    Workload2Profile::assign_workloads_to_profile(tx(), p.profile_uuid, {a.workload_uuid, b.workload_uuid},
                                                  home.project_id);
    // Repeating the same assignment adds no rows: the read still shows one link per workload.
    Workload2Profile::assign_workloads_to_profile(tx(), p.profile_uuid, {a.workload_uuid, b.workload_uuid},
                                                  home.project_id);
    EXPECT_EQ(
        Workload2Profile::get_workloads2profile_by_profile_id(tx(), p.profile_id),
        (std::vector<Workload2Profile>{{a.workload_id, a.workload_uuid, "a"}, {b.workload_id, b.workload_uuid, "b"}}));
    // The JSON form holds the id, name and UUID of the workload.
    EXPECT_EQ((Workload2Profile{a.workload_id, a.workload_uuid, "a"}.to_json()),
              json({{"workload_id", a.workload_id}, {"workload_name", "a"}, {"workload_uuid", a.workload_uuid}}));

    // A UUID listed twice in one assignment gives two rows.
    Workload2Profile::assign_workloads_to_profile(tx(), p.profile_uuid, {a.workload_uuid, a.workload_uuid},
                                                  home.project_id);
    // Three rows: two for a after the doubled listing, and one for b.
    EXPECT_EQ(rows_of_profile(p, "workloads2profiles"), 3u);

    const auto pairs =
        Workload2Profile::unassign_workloads_from_profile(tx(), p.profile_uuid, {b.workload_uuid}, home.project_id);
    // Unassigning returns the removed (workload id, profile id) pairs; removing b leaves the two
    // rows of a.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{b.workload_id, p.profile_id}}));
    EXPECT_EQ(rows_of_profile(p, "workloads2profiles"), 2u);
    // An empty list looks nothing up, so even an unknown profile passes.
    Workload2Profile::assign_workloads_to_profile(tx(), "no-such-profile", {}, home.project_id);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProfileTest, WorkloadLinkOfAnotherProjectFailsAndChangesNothing) {
    const auto p = Profile::create(tx(), "base", std::nullopt, home.project_id);
    const auto a = Workload::create(tx(), "a", 1, "", home.project_id);
    const auto foreign = Workload::create(tx(), "f", 1, "", away.project_id);
    Workload2Profile::assign_workloads_to_profile(tx(), p.profile_uuid, {a.workload_uuid}, home.project_id);

    // a is already linked and resolves; the foreign workload fails, and the count below shows
    // nothing was added.
    EXPECT_EQ(error_of([&] {
                  Workload2Profile::assign_workloads_to_profile(
                      tx(), p.profile_uuid, {a.workload_uuid, foreign.workload_uuid}, home.project_id);
              }),
              "Workload with UUID " + foreign.workload_uuid + " not found");
    expect_one_log_line("jixshared::workload2profile::Workload2Profile::unassign_workloads_from_profile",
                        "Could not get workload for UUID " + foreign.workload_uuid + ": Workload with UUID " +
                            foreign.workload_uuid + " not found");
    EXPECT_EQ(rows_of_profile(p, "workloads2profiles"), 1u);
    // Unassigning also resolves the profile in the given project, so the home profile is unknown
    // to away.
    EXPECT_EQ(error_of([&] {
                  Workload2Profile::unassign_workloads_from_profile(tx(), p.profile_uuid, {a.workload_uuid},
                                                                    away.project_id);
              }),
              "Failed to get profiles");
}

TEST_F(ProfileTest, UnitsOfAWorkloadAreThoseOfItsOwnProject) {
    const auto w = Workload::create(tx(), "w", 1, "", home.project_id);
    // A workload without linked units gives an empty list.
    EXPECT_TRUE(Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx(), w.workload_id).empty());
    // Inserts a unit in the given project and links it to w, reading last_insert_id straight after
    // the unit insert so the link gets that unit's id.
    const auto add_linked_unit = [&](const Project& project, std::string_view name) {
        const auto uuid = random::uuid_v4();
        tx().exec(
            "INSERT INTO units (unit_uuid, type, unit_name, unit_descr, cluster_cnt, node_cnt, project_id, scale, "
            "required_placement_tags, desired_placement_tags) VALUES (?, 1, ?, '', 0, 1, ?, 0, 0, 0)",
            uuid, name, project.project_id);
        tx().exec("INSERT INTO units2workloads (unit_id, workload_id) VALUES (?, ?)", tx().last_insert_id(),
                  w.workload_id);
        return uuid;
    };
    const auto own = add_linked_unit(home, "own");
    // This unit is linked to the same workload but lies in the other project.
    add_linked_unit(away, "foreign");
    // Only the unit in the workload's own project comes back.
    EXPECT_EQ(Unit2Workload::get_unit_names_and_uuid_by_workload_id(tx(), w.workload_id),
              (std::vector<Unit2Workload::UnitRef>{{.unit_name = "own", .unit_uuid = own}}));
}

}  // namespace
}  // namespace jix::testing
