/*
 * Exercises the Workload record and its DesktopConfig against the ClusterTest database: creation
 * and read-back, the local management page pair lmp_url and lmp_priority, counts, linked profiles,
 * and the one-row-per-workload desktop settings. Each test makes its own tenants with add_tenant
 * or add_entity and add_project, and runs every call in the fixture's tx(). A second tenant acts
 * as the away project, whose reads and writes must act as if the workload were unknown. Failures
 * are checked twice: through error_of's caller-facing message and through the logged detail in
 * log_lines.
 */
#include "jixshared/records/workload.hpp"

#include "jixshared/records/desktop_config.hpp"
#include "tests/db/records/cluster_fixture.hpp"

namespace jix::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

using WorkloadTest = ClusterTest;

TEST_F(WorkloadTest, CreatedWorkloadReadsBackWithinItsProjectOnly) {
    const auto home = add_tenant("acme");
    const auto away = add_tenant("rival");
    // The description is empty here, and the JSON check below shows that it comes back as an empty
    // string rather than null.
    const auto created = Workload::create(tx(), "desktops", 7, "", home.project_id);
    // A length of 36 is the hyphenated textual UUID form. A nonzero id shows that the insert
    // assigned a key.
    EXPECT_EQ(created.workload_uuid.size(), 36u);
    EXPECT_NE(created.workload_id, 0u);
    EXPECT_EQ(created.lmp_url, std::nullopt);
    EXPECT_EQ(created.lmp_priority, std::nullopt);

    // Whole-record equality, so every field read back by UUID and project matches what create
    // returned.
    EXPECT_EQ(Workload::get_by_workload_uuid(tx(), created.workload_uuid, home.project_id), created);
    EXPECT_EQ(Workload::get_by_project_id(tx(), home.project_id), std::vector<Workload>{created});
    // With both lmp fields unset, lmp_config renders as null. The exact comparison also proves
    // that to_json carries no workload_id or project_id.
    EXPECT_EQ(created.to_json(), json::parse(R"({"lmp_config": null, "workload_descr": "", "workload_name": "desktops",
        "workload_type": 7, "workload_uuid": ")" +
                                             created.workload_uuid + R"("})"));

    // Another project's workload reads exactly like an unknown one, without a log line.
    EXPECT_EQ(error_of([&] { Workload::get_by_workload_uuid(tx(), created.workload_uuid, away.project_id); }),
              "Workload with UUID " + created.workload_uuid + " not found");
    // The away project's listing is empty rather than an error.
    EXPECT_TRUE(Workload::get_by_project_id(tx(), away.project_id).empty());
    // Neither away read logged anything, unlike the refusals in the later tests.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(WorkloadTest, LocalManagementPageIsSetClearedAndScopedByProject) {
    const auto home = add_tenant("acme");
    const auto away = add_tenant("rival");
    const auto w = Workload::create(tx(), "kiosk", 1, "front desk", home.project_id);

    Workload::set_lmp_config_by_uuid(tx(), w.workload_uuid, home.project_id, "https://kiosk.example/", 9999);
    auto read = Workload::get_by_workload_uuid(tx(), w.workload_uuid, home.project_id);
    EXPECT_EQ(read.lmp_url, "https://kiosk.example/");
    EXPECT_EQ(read.lmp_priority, 9999u);
    // to_json nests the pair as one lmp_config object holding priority and url.
    EXPECT_EQ(read.to_json().at("lmp_config"), json::parse(R"({"priority": 9999, "url": "https://kiosk.example/"})"));

    // The largest priority the column holds is stored; one more is refused before any statement.
    Workload::set_lmp_config_by_uuid(tx(), w.workload_uuid, home.project_id, "u", Workload::MAX_LMP_PRIORITY);
    // The maximum round-trips unchanged, so no narrowing happens between the parameter and the
    // column.
    EXPECT_EQ(Workload::get_by_workload_uuid(tx(), w.workload_uuid, home.project_id).lmp_priority,
              Workload::MAX_LMP_PRIORITY);
    // The caller gets only the generic message; the detail goes to the log.
    EXPECT_EQ(error_of([&] {
                  Workload::set_lmp_config_by_uuid(tx(), w.workload_uuid, home.project_id, "u",
                                                   Workload::MAX_LMP_PRIORITY + 1);
              }),
              "Invalid request");
    // The logged value is MAX_LMP_PRIORITY + 1 and prints as 9223372036854775808, so the maximum
    // is 9223372036854775807, the largest signed 64-bit value. The unsigned parameter does not
    // wrap when one is added.
    expect_one_log_line(
        "jixshared::workload::Workload::set_lmp_config_by_uuid",
        "Workload::set_lmp_config_by_uuid invalid priority (overflow) workload_uuid=" + w.workload_uuid +
            fmt::format(" project_id={} priority=9223372036854775808", home.project_id));

    // Another project's caller changes nothing, and is not told so.
    Workload::set_lmp_config_by_uuid(tx(), w.workload_uuid, away.project_id, std::nullopt, std::nullopt);
    // Both nullopt would clear both columns if the call were scoped to this workload's project.
    // The URL "u" surviving, with no exception thrown, shows that the away call silently matched
    // nothing.
    EXPECT_EQ(Workload::get_by_workload_uuid(tx(), w.workload_uuid, home.project_id).lmp_url, "u");

    // Neither clears both columns.
    Workload::set_lmp_config_by_uuid(tx(), w.workload_uuid, home.project_id, std::nullopt, std::nullopt);
    // Re-read after clearing, reusing the same variable.
    read = Workload::get_by_workload_uuid(tx(), w.workload_uuid, home.project_id);
    EXPECT_EQ(read.lmp_url, std::nullopt);
    EXPECT_EQ(read.lmp_priority, std::nullopt);
}

TEST_F(WorkloadTest, HalfAPageIsRefusedOnWritingAndOnRendering) {
    const auto home = add_tenant("acme");
    const auto w = Workload::create(tx(), "kiosk", 1, "", home.project_id);
    // url and priority form a half-set pair; flags is the fragment the refusal must log for that
    // pair.
    struct Case {
        std::optional<std::string> url;
        std::optional<std::uint64_t> priority;
        const char* flags;
    };
    // Two cases, one for each side set alone. Both must fail the same way.
    for (const auto& c : {Case{"https://a.example/", std::nullopt, "url_set=true pri_set=false"},
                          Case{std::nullopt, 3, "url_set=false pri_set=true"}}) {
        EXPECT_EQ(error_of([&] {
                      Workload::set_lmp_config_by_uuid(tx(), w.workload_uuid, home.project_id, c.url, c.priority);
                  }),
                  "Invalid request");
        // back() is the newest log line, the one written by this refusal.
        EXPECT_THAT(log_lines().back(), HasSubstr(fmt::format("invalid pairing workload_uuid={} project_id={} {}",
                                                              w.workload_uuid, home.project_id, c.flags)));
    }

    // A row written with a URL alone lists fine but cannot be rendered.
    tx().exec("UPDATE workloads SET lmp_url='https://half.example/' WHERE workload_id=?", w.workload_id);
    // Listing does not check the pairing, so the hand-written half row is returned as is.
    const auto listed = Workload::get_by_project_id(tx(), home.project_id);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].lmp_url, "https://half.example/");
    // Only rendering enforces the pairing, and it throws a different message from the write-side
    // refusal.
    EXPECT_EQ(error_of([&] { listed[0].to_json(); }), "Invalid workload state");
    EXPECT_THAT(log_lines().back(), HasSubstr("Workload::to_json invalid lmp pairing workload_uuid=" + w.workload_uuid +
                                              " url_set=true pri_set=false"));
}

TEST_F(WorkloadTest, NegativeStoredPriorityFailsTheWholeRead) {
    const auto home = add_tenant("acme");
    // A valid sibling row, so the test shows that one bad row fails the whole listing rather than
    // being skipped.
    Workload::create(tx(), "fine", 1, "", home.project_id);
    const auto bad = Workload::create(tx(), "bad", 1, "", home.project_id);
    // Written directly with SQL because set_lmp_config_by_uuid takes an unsigned priority and
    // cannot store -1.
    tx().exec("UPDATE workloads SET lmp_url='https://x.example/', lmp_priority=-1 WHERE workload_id=?",
              bad.workload_id);

    // The listing reports a generic failure; the log names the offending row and the raw value.
    EXPECT_EQ(error_of([&] { Workload::get_by_project_id(tx(), home.project_id); }), "Failed to get workloads");
    expect_one_log_line("jixshared::workload::Workload::get_by_project_id",
                        "Invalid lmp_priority in DB workload_uuid=" + bad.workload_uuid + " value=-1");
    // The single-row read fails the same way, with its own message.
    EXPECT_EQ(error_of([&] { Workload::get_by_workload_uuid(tx(), bad.workload_uuid, home.project_id); }),
              "Failed to get workload");
}

TEST_F(WorkloadTest, CountsByEntityAndByProject) {
    // One entity with two projects, plus an unrelated tenant whose workload must not be counted.
    const auto acme = add_entity("acme");
    const auto first = add_project(acme, "first");
    const auto second = add_project(acme, "second");
    const auto rival = add_tenant("rival");
    for (int i = 0; i < 2; ++i) Workload::create(tx(), "w", 1, "", first.project_id);
    Workload::create(tx(), "w", 1, "", second.project_id);
    Workload::create(tx(), "w", 1, "", rival.project_id);

    // The entity count sums across both projects, 2 + 1 = 3, and leaves out rival's workload.
    EXPECT_EQ(Workload::get_workloads_count_by_entity_id(tx(), acme.entity_id), 3u);
    EXPECT_EQ(Workload::get_workloads_count_by_project_id(tx(), first.project_id), 2u);
    EXPECT_EQ(Workload::get_workloads_count_by_project_id(tx(), second.project_id), 1u);
    // An entity id offset by 1000, assumed unused, counts zero instead of failing.
    EXPECT_EQ(Workload::get_workloads_count_by_entity_id(tx(), acme.entity_id + 1000), 0u);
}

TEST_F(WorkloadTest, ProfilesOfTheGivenProjectOnlyWithNullDescription) {
    const auto home = add_tenant("acme");
    const auto away = add_tenant("rival");
    const auto w = Workload::create(tx(), "w", 1, "", home.project_id);
    // With no links, "profiles" is an empty array, not null and not absent.
    EXPECT_EQ(w.to_json_with_profiles(tx(), home.project_id).at("profiles"), json::array());

    // Inserts a profile in the given project and links it to w. last_insert_id is read as an
    // argument of the second exec, after the profile insert, so it is the profile's id.
    const auto add_profile = [&](const Project& project, std::string_view uuid, std::optional<std::string> descr) {
        tx().exec("INSERT INTO profiles (profile_name, profile_descr, profile_uuid, project_id) VALUES ('p', ?, ?, ?)",
                  descr, uuid, project.project_id);
        tx().exec("INSERT INTO workloads2profiles (workload_id, profile_id) VALUES (?, ?)", w.workload_id,
                  tx().last_insert_id());
    };
    // The home profile has a NULL description, which must render as JSON null.
    add_profile(home, "11111111-1111-4111-8111-111111111111", std::nullopt);
    // Linked to the same workload but owned by the away project, so it must be filtered out.
    add_profile(away, "22222222-2222-4222-8222-222222222222", "foreign");

    // The expected JSON is to_json plus a "profiles" key, so to_json_with_profiles only adds that
    // array.
    auto expected = w.to_json();
    expected["profiles"] = json::parse(
        R"([{"profile_descr": null, "profile_name": "p", "profile_uuid": "11111111-1111-4111-8111-111111111111"}])");
    EXPECT_EQ(w.to_json_with_profiles(tx(), home.project_id), expected);
}

TEST_F(WorkloadTest, DesktopIsOneRowPerWorkloadHoldingTheLastValues) {
    const auto home = add_tenant("acme");
    const auto w = Workload::create(tx(), "w", 1, "", home.project_id);
    // No row exists until the first upsert.
    EXPECT_EQ(DesktopConfig::get_by_workload_id(tx(), w.workload_id), std::nullopt);

    // Edge values: padded username, empty image, cpu 255 and memory_gb 65535, the maxima of the
    // unsigned tinyint and smallint columns.
    const DesktopConfig first{
        .workload_id = w.workload_id, .username = "  anna  ", .vm_image = "", .cpu = 255, .memory_gb = 65535};
    DesktopConfig::upsert(tx(), first);
    // Equality shows that the padding is kept untrimmed and the extremes are stored exactly.
    EXPECT_EQ(DesktopConfig::get_by_workload_id(tx(), w.workload_id), first);
    const DesktopConfig second{
        .workload_id = w.workload_id, .username = "bob", .vm_image = "img-2", .cpu = 8, .memory_gb = 64};
    // Every field differs from the first configuration, so the read-back proves a full overwrite.
    DesktopConfig::upsert(tx(), second);
    EXPECT_EQ(DesktopConfig::get_by_workload_id(tx(), w.workload_id), second);
    // Still one row: the second upsert updated the existing row instead of adding one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM desktop_config WHERE workload_id=?", w.workload_id), 1u);
    // Unlike Workload::to_json, DesktopConfig's JSON includes workload_id.
    EXPECT_EQ(second.to_json(), json::parse(fmt::format(
                                    R"({{"cpu": 8, "memory_gb": 64, "username": "bob", "vm_image": "img-2",
                                    "workload_id": {}}})",
                                    w.workload_id)));

    // A workload that does not exist is refused by the table's key.
    EXPECT_EQ(error_of([&] { DesktopConfig::upsert(tx(), DesktopConfig{.workload_id = w.workload_id + 1000}); }),
              "Failed to upsert desktop config");
    // The log keeps the server's error text after the prefix; the caller sees only the generic
    // message.
    EXPECT_THAT(log_lines().back(), HasSubstr("Could not DesktopConfig::upsert, unable to execute statement: ERROR"));
}

}  // namespace
}  // namespace jix::testing
