// Workloads (table `workloads`): named, typed groups of units inside one project. Profiles carry workloads to
// clusters (workload2profile.hpp holds those links, unit2workload.hpp the units). A workload may carry a local
// management page (a URL with a priority) that the node configuration document hands to the nodes.
//
// Scoping, which handlers rely on:
//   get_by_workload_uuid, set_lmp_config_by_uuid   the UUID and the project in the same statement: another project's
//                                                  workload reads (and is changed) exactly like an unknown one
//   get_by_project_id, get_workloads_count_*       the given project or entity
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jixshared/db/client.hpp"
#include "jixshared/records/local_management_pages.hpp"

namespace jix {

struct Workload {
    std::uint64_t workload_id = 0;
    std::string workload_uuid{};
    std::string workload_name{};
    // Not interpreted by the server.
    std::uint32_t workload_type = 0;
    std::string workload_descr{};
    std::uint64_t project_id = 0;
    // Both present or both absent in a sound row. A row that breaks this is read as stored (never repaired) and
    // refused by to_json and by whoever needs the pair.
    std::optional<std::string> lmp_url{};
    std::optional<std::uint64_t> lmp_priority{};

    bool operator==(const Workload&) const = default;

    // The largest priority the lmp_priority column (a signed BIGINT) holds.
    static constexpr std::uint64_t MAX_LMP_PRIORITY = 9223372036854775807ULL;

    // Inserts a workload of the project with a fresh random UUID and no local management page; returns it with its
    // new id. Throws "Failed to create workload" (one task-log line).
    static Workload create(db::Tx& tx, std::string_view name, std::uint32_t workload_type, std::string_view descr,
                           std::uint64_t project_id);
    // The project's workloads in the order the database returns them (possibly none). Throws "Failed to get
    // workloads" (one task-log line) when the database fails or any row holds a negative lmp_priority: nothing is
    // returned in part.
    static std::vector<Workload> get_by_project_id(db::Tx& tx, std::uint64_t project_id);
    // The workload with this UUID in the project. Throws "Workload with UUID <uuid> not found" (not logged) when
    // there is none, "Failed to get workload" (one task-log line) when the database fails or its lmp_priority is
    // negative.
    static Workload get_by_workload_uuid(db::Tx& tx, std::string_view workload_uuid, std::uint64_t project_id);
    // Sets the local management page of the workload with this UUID in the project; both absent clears it. A UUID
    // that matches no workload of the project changes nothing and succeeds. Throws "Invalid request" (one task-log
    // line) when exactly one of the two is given or the priority exceeds MAX_LMP_PRIORITY (before any statement),
    // "Failed to set LMP" (one task-log line) when the update fails.
    static void set_lmp_config_by_uuid(db::Tx& tx, std::string_view workload_uuid, std::uint64_t project_id,
                                       const std::optional<std::string>& url, std::optional<std::uint64_t> priority);

    // Workloads of every project of the entity, of one project. A database failure passes on as DbError.
    static std::uint64_t get_workloads_count_by_entity_id(db::Tx& tx, std::uint64_t entity_id);
    static std::uint64_t get_workloads_count_by_project_id(db::Tx& tx, std::uint64_t project_id);

    // True when exactly one of lmp_url and lmp_priority is stored.
    bool has_broken_lmp_pairing() const { return lmp_url.has_value() != lmp_priority.has_value(); }
    // The page as a pair, nullopt when the workload has none. Throws "Invalid workload state" (one task-log line)
    // when only one of the two is stored.
    std::optional<WorkloadLmpConfig> lmp_config() const;

    // {"lmp_config", "workload_descr", "workload_name", "workload_type", "workload_uuid"}; lmp_config is
    // {"priority", "url"} or null. Throws lmp_config's error.
    nlohmann::json to_json() const;
    // to_json plus "profiles": [{"profile_descr" (null when none), "profile_name", "profile_uuid"}] for the profiles
    // of `for_project_id` the workload is linked to, in database order. A database failure passes on as DbError.
    nlohmann::json to_json_with_profiles(db::Tx& tx, std::uint64_t for_project_id) const;
};

}  // namespace jix
