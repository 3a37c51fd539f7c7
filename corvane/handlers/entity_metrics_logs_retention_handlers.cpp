/*
 * Holds the one check that set_entity_metric_log_retention_config runs on its four day counts,
 * before any rights check or storage.
 */
#include "corvane/handlers/entity_metrics_logs_retention_handlers.hpp"

#include "jixshared/util/error.hpp"

namespace corvane {

void EntityRetentionHandlers::validate(std::uint64_t phase1_days, std::uint64_t phase2_days,
                                       std::uint64_t delete_logs_after_days, std::uint64_t delete_metrics_after_days) {
    if (phase1_days == 0) throw jix::Error("phase1_days must be positive");
    if (phase2_days == 0) throw jix::Error("phase2_days must be positive");
    // Since phase1 is at least 1 and below phase2, and metrics must exceed phase2, the smallest
    // accepted set is phase1 1, phase2 2, metrics 3, logs 1. A phase2 of 0 with a phase1 of 5
    // fails at the phase2 check first, not here.
    if (phase1_days >= phase2_days) throw jix::Error("phase1_days must be less than phase2_days");
    if (delete_metrics_after_days <= phase2_days)
        throw jix::Error("delete_metrics_after_days must be greater than phase2_days");
    if (delete_logs_after_days == 0) throw jix::Error("delete_logs_after_days must be positive");
}

}  // namespace corvane
