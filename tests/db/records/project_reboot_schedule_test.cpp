/*
 * Tests the per-project default reboot schedule: a new project reads all zeros, set_by_project_id
 * stores the three values, an unknown project is refused when read but ignored when written, and a
 * value too large for its column is logged and rejected.
 */
#include "jixshared/records/project_reboot_schedule.hpp"

#include "tests/db/records/tenancy_fixture.hpp"

namespace jix::testing {
namespace {

using ProjectRebootScheduleTest = TenancyTest;

TEST_F(ProjectRebootScheduleTest, NewProjectStartsAtZeroAndKeepsWhatIsSet) {
    const auto project = add_project(add_entity("acme"), "Web");
    // A fresh project reads as a default-constructed schedule.
    EXPECT_EQ(ProjectRebootSchedule::get_by_project_id(tx(), project.project_id), ProjectRebootSchedule{});

    // 150 minutes after midnight, anchor 2 and 6 days after it; nonzero values show the write took
    // effect.
    const ProjectRebootSchedule schedule{
        .crs_default_minutes_after_midnight = 150, .crs_default_anchor = 2, .crs_default_days_after_anchor = 6};
    ProjectRebootSchedule::set_by_project_id(tx(), project.project_id, schedule);
    EXPECT_EQ(ProjectRebootSchedule::get_by_project_id(tx(), project.project_id), schedule);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ProjectRebootScheduleTest, UnknownProjectIsLoggedAndRefused) {
    // The raised message names no id, but the log line does.
    EXPECT_EQ(error_of([&] { ProjectRebootSchedule::get_by_project_id(tx(), 999999); }), "Project not found");
    expect_one_log_line("jixshared::project_reboot_schedule::ProjectRebootSchedule::get_by_project_id",
                        "ProjectRebootSchedule::get_by_project_id no row found project_id=999999");

    // Setting the defaults of a project that does not exist changes nothing and is no error.
    ProjectRebootSchedule::set_by_project_id(tx(), 999999, ProjectRebootSchedule{});
}

TEST_F(ProjectRebootScheduleTest, ValueTheColumnCannotHoldIsLoggedAndRefused) {
    const auto project = add_project(add_entity("acme"), "Web");
    // 2^40 minutes cannot be held by the column, so the server refuses the update.
    const ProjectRebootSchedule too_big{.crs_default_minutes_after_midnight = std::uint64_t{1} << 40,
                                        .crs_default_anchor = 0,
                                        .crs_default_days_after_anchor = 0};
    EXPECT_EQ(error_of([&] { ProjectRebootSchedule::set_by_project_id(tx(), project.project_id, too_big); }),
              "Failed to update project reboot schedule");
    ASSERT_EQ(log_lines().size(), 1u);
    // The log line carries the project id and the server's error text.
    EXPECT_THAT(log_lines()[0],
                ::testing::HasSubstr(fmt::format("ProjectRebootSchedule::set_by_project_id failed project_id={}: ERROR",
                                                 project.project_id)));
    // The failed update leaves the stored values at zero.
    EXPECT_EQ(ProjectRebootSchedule::get_by_project_id(tx(), project.project_id), ProjectRebootSchedule{});
}

}  // namespace
}  // namespace jix::testing
