// The links from workloads to the units that make them up (table `units2workloads`, one row per pair at most).
//
// Assigning and unassigning take the UUIDs the browser sends and resolve them within the caller's project, so
// another project's workload or unit fails like an unknown one and nothing is changed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct Unit2Workload {
    // A unit linked to a workload: its name first, then its UUID.
    struct UnitRef {
        std::string unit_name;
        std::string unit_uuid;

        bool operator==(const UnitRef&) const = default;

        // {"unit_name", "unit_uuid"}.
        nlohmann::json to_json() const;
    };

    // Links the listed units to the workload; units already linked stay linked once (their links are removed
    // first). Throws unassign_units_from_workload's errors, "Failed to assign unit to workload" (one task-log line)
    // when the insert fails.
    static void assign_units_to_workload(db::Tx& tx, std::string_view workload_uuid,
                                         const std::vector<std::string>& unit_uuids, std::uint64_t project_id);
    // Removes the links of the listed units to the workload, under the workload's lock row
    // (db::LockKind::workload_units), taken before the first delete and held until the transaction ends, so that
    // two assignments at once pass one after the other; a unit not linked is no error. Returns the workload's
    // id and the units' ids in list order. The workload is looked up even for an empty list, which changes nothing.
    // Throws the workload lookup's error ("Workload with UUID <uuid> not found"), the first failing unit lookup's
    // error ("No Such Unit"), before anything is deleted; "Failed to unassign unit from workload" (one task-log
    // line) when the delete fails.
    static std::pair<std::uint64_t, std::vector<std::uint64_t>> unassign_units_from_workload(
        db::Tx& tx, std::string_view workload_uuid, const std::vector<std::string>& unit_uuids,
        std::uint64_t project_id);

    // The units linked to the workload, in database order. Only units of the workload's own project count: a link
    // to another project's unit (which only a direct database write can make) is not reported. Throws "Failed to
    // get assigned units" (one task-log line).
    static std::vector<UnitRef> get_unit_names_and_uuid_by_workload_id(db::Tx& tx, std::uint64_t workload_id);
};

}  // namespace jix
