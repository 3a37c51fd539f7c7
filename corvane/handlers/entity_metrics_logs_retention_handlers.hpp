// The browser methods on a tenant's metrics and log retention settings: four day counts per entity that the server
// stores and serves (nothing in the system deletes or thins data by them).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "jixshared/auth/auth.hpp"
#include "jixshared/db/client.hpp"

namespace corvane {

struct EntityRetentionHandlers {
    // w_get_entity_metrics_logs_retention_config: the caller's entity's settings {"delete_logs_after_days",
    // "delete_metrics_after_days", "phase1_days", "phase2_days"}, the defaults stored on the first read. An
    // administrator only ("Unauthorized"). Throws "Failed to load retention config".
    static nlohmann::json get_entity_metric_log_retention_config(jix::db::Tx& tx, const jix::Auth& auth,
                                                                 const nlohmann::json& body);
    // w_set_entity_metrics_logs_retention_config: the four required unsigned day counts, checked by validate before
    // the caller's rights ("Unauthorized"), stored for the caller's entity (with or without a row). Returns {}.
    // Throws "Failed to update retention config", also for a count beyond the 32-bit columns.
    static nlohmann::json set_entity_metric_log_retention_config(jix::db::Tx& tx, const jix::Auth& auth,
                                                                 const nlohmann::json& body);

    // Checks how the four day counts relate, in this order, and throws jix::Error with the first failing rule's
    // text (nothing logged, shown to the client as it is):
    //   phase1_days = 0                             "phase1_days must be positive"
    //   phase2_days = 0                             "phase2_days must be positive"
    //   phase1_days >= phase2_days                  "phase1_days must be less than phase2_days"
    //   delete_metrics_after_days <= phase2_days    "delete_metrics_after_days must be greater than phase2_days"
    //   delete_logs_after_days = 0                  "delete_logs_after_days must be positive"
    // Logs are only required to be kept a positive number of days; they are not compared with the phases.
    static void validate(std::uint64_t phase1_days, std::uint64_t phase2_days, std::uint64_t delete_logs_after_days,
                         std::uint64_t delete_metrics_after_days);
};

}  // namespace corvane
