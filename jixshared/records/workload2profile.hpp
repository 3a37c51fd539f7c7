// The links from profiles to the workloads they carry to their clusters (table `workloads2profiles`). The table has
// no key: assigning first removes the pairs it is about to insert, under the profile's lock row
// (db::LockKind::profile_workloads), which is what keeps a pair from being stored twice, also by two assignments at
// once; a UUID listed twice in one assignment still gives two rows.
//
// Assigning and unassigning take the UUIDs the browser sends and resolve them within the caller's project, so
// another project's profile or workload fails like an unknown one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

// A workload as a profile sees it.
struct Workload2Profile {
    std::uint64_t workload_id = 0;
    std::string workload_uuid{};
    std::string workload_name{};

    bool operator==(const Workload2Profile&) const = default;

    // Links each listed workload to the profile once per listed occurrence, removing the pairs' earlier links first.
    // An empty list succeeds at once without any lookup. Throws unassign_workloads_from_profile's errors, "Failed to
    // assign workloads to profile" (one task-log line) when an insert fails.
    static void assign_workloads_to_profile(db::Tx& tx, std::string_view profile_uuid,
                                            const std::vector<std::string>& workload_uuids, std::uint64_t project_id);
    // Removes every link of each (profile, listed workload) pair, under the profile's lock row, taken before the
    // first delete and held until the transaction ends; a pair without links is no error. Returns the
    // (workload_id, profile_id) pairs in list order. An empty list returns none at once, without any lookup. Throws
    // the profile lookup's error ("Failed to get profiles"), the first failing workload lookup's error (logged with
    // its UUID; "Workload with UUID <uuid> not found" for an unknown one), "Failed to unassign workloads from
    // profile" (one task-log line) when a delete fails.
    static std::vector<std::pair<std::uint64_t, std::uint64_t>> unassign_workloads_from_profile(
        db::Tx& tx, std::string_view profile_uuid, const std::vector<std::string>& workload_uuids,
        std::uint64_t project_id);
    // The profile's workloads, one per link row, in database order. Throws "Failed to get assigned workloads for
    // profile" (one task-log line).
    static std::vector<Workload2Profile> get_workloads2profile_by_profile_id(db::Tx& tx, std::uint64_t profile_id);
    // The workloads of every profile of the project, by profile_id, each profile's in the order
    // get_workloads2profile_by_profile_id gives them, in one statement. The same failure.
    static std::unordered_map<std::uint64_t, std::vector<Workload2Profile>> get_workloads2profile_by_project_id(
        db::Tx& tx, std::uint64_t project_id);

    // {"workload_id", "workload_name", "workload_uuid"}.
    nlohmann::json to_json() const;
};

}  // namespace jix
