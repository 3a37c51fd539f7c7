// A cluster's reboot schedule (table `cluster_reboot_schedules`, one row per cluster): four settings the browser
// stores and reads back without the server interpreting them, plus the bookkeeping of a pending reboot. A reboot
// becomes pending only through trigger_reboot_for_cluster and is handed out once by needs_reboot.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "jixshared/db/client.hpp"

namespace jix {

// Stored and sent as 0, 1 and 2; no server code tells the modes apart.
enum class RebootScheduleMode : std::uint8_t { Mode0 = 0, Mode1 = 1, Mode2 = 2 };

// The mode numbered `value`. Throws "Invalid schedule mode" (one task-log line) for any other number.
RebootScheduleMode reboot_schedule_mode_try_from(std::uint64_t value);

struct ClusterRebootSchedule {
    std::uint64_t cluster_id = 0;
    std::uint64_t minutes_after_midnight = 0;
    std::uint64_t anchor = 0;
    std::uint64_t days_after_anchor = 0;
    RebootScheduleMode schedule_mode = RebootScheduleMode::Mode0;
    // Unix seconds from which a reboot is due; absent when none is pending.
    std::optional<std::int64_t> next_occurrence;
    // Unix seconds of the last reboot handed to the cluster.
    std::optional<std::int64_t> last_triggered;
    // The cluster's IANA time zone, read from `clusters`; never written by store.
    std::string cluster_tz;

    bool operator==(const ClusterRebootSchedule&) const = default;

    // The schedule a new cluster starts with: 02:01, anchor 1, day 0, mode 0, nothing pending.
    static ClusterRebootSchedule new_cluster_default(std::uint64_t cluster_id, std::string cluster_tz);

    // Inserts the schedule of `cluster_id`, or overwrites every column of its row but the hold-back time, so storing
    // a schedule without next_occurrence cancels a pending reboot. Throws "DB Error" (one task-log line) when the
    // database fails, also for a setting the column cannot hold.
    void store(db::Tx& tx) const;
    // The schedule of the cluster with this UUID in the caller's project; a cluster of another project reads as
    // absent. Throws "Failed to schedule next reboots" (one task-log line) unless exactly one row matches or when the
    // database fails, "Invalid schedule mode" (one task-log line) when the stored mode is not 0, 1 or 2.
    static ClusterRebootSchedule get_by_cluster_uuid(db::Tx& tx, std::string_view cluster_uuid,
                                                     std::uint64_t project_id);
    // Makes a reboot pending from `now` and lifts any hold-back; a cluster without a schedule row is left unchanged
    // without error. Throws "Unable to trigger reboot for cluster" (one task-log line) when the database fails.
    static void trigger_reboot_for_cluster(db::Tx& tx, std::uint64_t cluster_id, std::int64_t now);
    // True when a reboot of the cluster is due now (pending and not held back, both bounds inclusive); answering true
    // consumes it in the caller's transaction, so a rolled-back request leaves it pending. Throws "Failed to check
    // reboot status" or "Failed to update reboot status" (one task-log line) when the database fails.
    static bool needs_reboot(db::Tx& tx, std::uint64_t cluster_id);

    // {"anchor", "days_after_anchor", "minutes_after_midnight", "schedule_mode"}, all numbers; nothing else.
    nlohmann::json to_json() const;
};

}  // namespace jix
