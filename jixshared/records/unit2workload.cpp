#include "jixshared/records/unit2workload.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace jix {

std::vector<Unit2Workload::UnitRef> Unit2Workload::get_unit_names_and_uuid_by_workload_id(db::Tx& tx,
                                                                                          std::uint64_t workload_id) {
    try {
        // Joined with the workload so that a unit of another project never shows through a stray link.
        const auto rows = tx.query(
            "SELECT u.unit_uuid, u.unit_name FROM units u, units2workloads u2w, workloads w WHERE u.unit_id = "
            "u2w.unit_id AND u2w.workload_id = w.workload_id AND u.project_id = w.project_id AND u2w.workload_id = ?",
            workload_id);
        std::vector<UnitRef> units;
        units.reserve(rows.size());
        for (const auto& row : rows) {
            units.push_back(
                UnitRef{.unit_name = row.get_string(1).value_or(""), .unit_uuid = row.get_string(0).value_or("")});
        }
        return units;
    } catch (const Error& e) {
        JIX_LOG("Unit2Workload::get_unit_names_and_uuid_by_workload_id failed for workload_id {}: {}", workload_id,
                e.what());
        throw Error("Failed to get assigned units");
    }
}

}  // namespace jix
