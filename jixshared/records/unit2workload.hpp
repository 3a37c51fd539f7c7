// The links from workloads to the units that make them up (table `units2workloads`, one row per pair at most).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jixshared/db/client.hpp"

namespace jix {

struct Unit2Workload {
    // A unit linked to a workload: its name first, then its UUID.
    struct UnitRef {
        std::string unit_name;
        std::string unit_uuid;

        bool operator==(const UnitRef&) const = default;
    };

    // The units linked to the workload, in database order. Only units of the workload's own project count: a link
    // to another project's unit (which only a direct database write can make) is not reported. Throws "Failed to
    // get assigned units" (one task-log line).
    static std::vector<UnitRef> get_unit_names_and_uuid_by_workload_id(db::Tx& tx, std::uint64_t workload_id);
};

}  // namespace jix
