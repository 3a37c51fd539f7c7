// The browser methods that read and change the caller's entity's retention settings.
#include <fmt/format.h>

#include "corvane/handlers/entity_metrics_logs_retention_handlers.hpp"
#include "jixshared/json/json_util.hpp"
#include "jixshared/log/task_log.hpp"
#include "jixshared/records/entity_metrics_logs_retention.hpp"
#include "jixshared/records/user.hpp"
#include "jixshared/util/error.hpp"

namespace corvane {

using jix::EntityMetricsLogsRetention;
using jix::Error;
using nlohmann::json;

namespace {

// The caller's user id as log lines show an optional one: Some(12).
std::string optional_user(const jix::Auth& auth) {
    return auth.user_id ? fmt::format("Some({})", *auth.user_id) : std::string("None");
}

}  // namespace

json EntityRetentionHandlers::get_entity_metric_log_retention_config(jix::db::Tx& tx, const jix::Auth& auth,
                                                                     const json&) {
    const auto user = auth.user_or_err();
    // Reading is for administrators only, and that is checked before the settings are loaded.
    jix::User::ensure_admin(tx, user.user_id, "get_entity_metric_log_retention_config");
    EntityMetricsLogsRetention settings;
    try {
        settings = EntityMetricsLogsRetention::get_by_entity_id(tx, user.entity_id);
    } catch (const Error& e) {
        // The log keeps the database detail; the client only sees the fixed text below.
        JIX_LOG("get_config: failed (user_id={} entity_id={}): {}", optional_user(auth), user.entity_id, e.what());
        throw Error("Failed to load retention config");
    }
    // The reply's keys come out in nlohmann's default sorted order, whatever the order listed
    // here.
    return {
        {"phase1_days", settings.phase1_days},
        {"phase2_days", settings.phase2_days},
        {"delete_logs_after_days", settings.delete_logs_after_days},
        {"delete_metrics_after_days", settings.delete_metrics_after_days},
    };
}

// Nothing is stored when a count is missing, when the counts break a rule in validate, or when the
// caller is not an administrator.
json EntityRetentionHandlers::set_entity_metric_log_retention_config(jix::db::Tx& tx, const jix::Auth& auth,
                                                                     const json& body) {
    const auto user = auth.user_or_err();
    constexpr std::string_view CONTEXT = "set_config";
    // Designated initializers must follow the struct's member order, so these four lines keep the
    // declaration order, and the values are read in that order too.
    const EntityMetricsLogsRetention settings{
        .phase1_days = jix::json_util::get_u64(body, "/phase1_days", CONTEXT),
        .phase2_days = jix::json_util::get_u64(body, "/phase2_days", CONTEXT),
        .delete_logs_after_days = jix::json_util::get_u64(body, "/delete_logs_after_days", CONTEXT),
        .delete_metrics_after_days = jix::json_util::get_u64(body, "/delete_metrics_after_days", CONTEXT),
    };
    // The values are checked before the caller's rights, so anyone sees why a combination is refused.
    validate(settings.phase1_days, settings.phase2_days, settings.delete_logs_after_days,
             settings.delete_metrics_after_days);
    jix::User::ensure_admin(tx, user.user_id, "set_entity_metric_log_retention_config");
    try {
        // The counts are unsigned 64-bit here while the columns hold 32 bits, so 5000000000 passes
        // validate and fails only in this call, reaching the client as the generic text below.
        EntityMetricsLogsRetention::set_by_entity_id(tx, user.entity_id, settings);
    } catch (const Error& e) {
        JIX_LOG("set_config: failed (user_id={} entity_id={}): {}", optional_user(auth), user.entity_id, e.what());
        throw Error("Failed to update retention config");
    }
    return json::object();
}

}  // namespace corvane
