/*
 * Drives EntityRetentionHandlers::validate through a table of day counts. It compares the
 * jix::Error message thrown, or "(accepted)" when the call returns, with the expected text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corvane/handlers/entity_metrics_logs_retention_handlers.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {
namespace {

// Phase and deletion day counts for one call. A null expected means validate must return without
// throwing.
struct RetentionCase {
    std::uint64_t phase1, phase2, delete_logs, delete_metrics;
    const char* expected;  // nullptr: accepted
};

TEST(EntityRetentionValidate, FirstFailingRuleDecides) {
    const RetentionCase cases[] = {
        {0, 0, 0, 0, "phase1_days must be positive"},
        {1, 0, 0, 0, "phase2_days must be positive"},
        {5, 5, 1, 10, "phase1_days must be less than phase2_days"},
        {6, 5, 1, 10, "phase1_days must be less than phase2_days"},
        {1, 5, 0, 5, "delete_metrics_after_days must be greater than phase2_days"},
        {1, 5, 1, 4, "delete_metrics_after_days must be greater than phase2_days"},
        {1, 5, 0, 6, "delete_logs_after_days must be positive"},
        // Logs may be deleted before either phase ends.
        {1, 2, 1, 3, nullptr},
        {8, 35, 400, 400, nullptr},
        {1, UINT64_MAX - 1, 1, UINT64_MAX, nullptr},
    };
    // The cases fix the check order: phase1 positive, phase2 positive, phase1 below phase2,
    // metrics deletion after phase2, then logs deletion positive. So {1, 5, 0, 5} reports the
    // metrics rule although delete_logs is zero too.
    for (const auto& c : cases) {
        // Stays in place when nothing is thrown, so a missing error and a wrong message both show
        // as one string mismatch.
        std::string got = "(accepted)";
        try {
            EntityRetentionHandlers::validate(c.phase1, c.phase2, c.delete_logs, c.delete_metrics);
        } catch (const jix::Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expected ? c.expected : "(accepted)")
            << c.phase1 << " " << c.phase2 << " " << c.delete_logs << " " << c.delete_metrics;
    }
}

}  // namespace
}  // namespace corvane
